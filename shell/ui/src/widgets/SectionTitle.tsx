import { Typography } from 'antd';
import type { ReactNode } from 'react';

// The heading at the top of each settings page.
export default function SectionTitle({ children }: { children: ReactNode }) {
  return (
    <Typography.Title level={5} className="section-title">
      {children}
    </Typography.Title>
  );
}
