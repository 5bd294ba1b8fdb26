import { Spin, Typography } from 'antd';

// Placeholder until the controller list and login flow arrive.
export default function StartPage() {
  return (
    <section className="start-page" data-testid="start-placeholder">
      <Typography.Title level={3}>欢迎使用 Tavrel</Typography.Title>
      <Spin />
      <Typography.Paragraph type="secondary">正在准备…</Typography.Paragraph>
    </section>
  );
}
