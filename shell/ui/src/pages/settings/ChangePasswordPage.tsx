import { Button, Form, Input, Space } from 'antd';
import { useNavigate } from 'react-router-dom';
import { useAppContext } from '../../session/AppContext';
import { teardownTunnel } from '../../session/teardownTunnel';
import { showSuccess } from '../../service/notify';
import SectionTitle from '../../widgets/SectionTitle';

interface PasswordForm {
  old: string;
  new: string;
  confirmPassword: string;
}

export default function ChangePasswordPage() {
  const { client } = useAppContext();
  const navigate = useNavigate();
  const [form] = Form.useForm<PasswordForm>();

  const save = async () => {
    const values = await form.validateFields().catch(() => undefined);
    if (!values) return;
    const resp = await client.changePassword({ old: values.old, new: values.new, confirmPassword: values.confirmPassword });
    if (resp.error) return;
    showSuccess('修改成功');
    // The session ends with the old password: the tunnel goes and the user
    // starts again from the controller choice.
    teardownTunnel();
    navigate('/');
  };

  return (
    <div data-testid="change-password-page">
      <SectionTitle>修改密码</SectionTitle>
      <Form form={form} className="settings-form" requiredMark={false} labelCol={{ span: 7 }} wrapperCol={{ span: 17 }}>
        <Form.Item label="Tavrel原密码" name="old" rules={[{ required: true }]}>
          <Input.Password autoComplete="current-password" />
        </Form.Item>
        <Form.Item label="设置新密码" name="new" rules={[{ required: true }]}>
          <Input.Password autoComplete="new-password" />
        </Form.Item>
        <Form.Item
          label="确认新密码"
          name="confirmPassword"
          dependencies={['new']}
          rules={[
            { required: true },
            ({ getFieldValue }) => ({
              validator: (_, value) =>
                !value || value === getFieldValue('new') ? Promise.resolve() : Promise.reject(new Error('新密码不匹配')),
            }),
          ]}
        >
          <Input.Password autoComplete="new-password" />
        </Form.Item>
        <Form.Item wrapperCol={{ offset: 7 }}>
          <Space>
            <Button type="primary" onClick={() => void save()}>
              保存
            </Button>
            {/* Nothing of the profile belongs to this form: cancelling empties it. */}
            <Button onClick={() => form.resetFields()}>取消</Button>
          </Space>
        </Form.Item>
      </Form>
    </div>
  );
}
