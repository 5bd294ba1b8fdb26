import { Button, Form, Input, Space } from 'antd';
import { useEffect } from 'react';
import { useAppContext } from '../../session/AppContext';
import { showSuccess } from '../../service/notify';
import SectionTitle from '../../widgets/SectionTitle';
import { useUserInfo, type UserInfo } from '../requests';
import { EMAIL_MESSAGE, MOBILE_MESSAGE, emailValid, mobileValid } from './profileRules';

const check = (valid: (v: string) => boolean, message: string) => ({
  validator: (_: unknown, value: string) => (valid(value) ? Promise.resolve() : Promise.reject(new Error(message))),
});

export default function PersonalInfoPage() {
  const { client } = useAppContext();
  const user = useUserInfo();
  const [form] = Form.useForm<UserInfo>();
  const profile = user.data?.data ?? undefined;

  useEffect(() => {
    if (profile) form.setFieldsValue(profile);
  }, [profile, form]);

  const save = async () => {
    const values = await form.validateFields().catch(() => undefined);
    if (!values) return;
    const { account = '', name = '', mobile = '', email = '', score = 0 } = { ...profile, ...values };
    const resp = await client.userEdit({ account, name, mobile, email, score });
    if (resp.error) return;
    showSuccess('修改成功');
    await user.mutate();
  };

  return (
    <div data-testid="personal-info-page">
      <SectionTitle>个人信息</SectionTitle>
      <Form form={form} className="settings-form" labelCol={{ span: 6 }} wrapperCol={{ span: 18 }}>
        <Form.Item label="账号" name="account">
          <Input readOnly />
        </Form.Item>
        <Form.Item label="姓名" name="name">
          <Input />
        </Form.Item>
        <Form.Item label="手机号" name="mobile" rules={[check(mobileValid, MOBILE_MESSAGE)]}>
          <Input />
        </Form.Item>
        <Form.Item label="邮箱地址" name="email" rules={[check(emailValid, EMAIL_MESSAGE)]}>
          <Input />
        </Form.Item>
        <Form.Item label="信任分数" name="score">
          <Input readOnly />
        </Form.Item>
        <Form.Item wrapperCol={{ offset: 6 }}>
          <Space>
            <Button type="primary" onClick={() => void save()}>
              保存
            </Button>
            <Button onClick={() => profile && form.setFieldsValue(profile)}>取消</Button>
          </Space>
        </Form.Item>
      </Form>
    </div>
  );
}
