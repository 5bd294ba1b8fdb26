import { Button, Form, Input, Space } from 'antd';
import { useAppContext } from '../../session/AppContext';
import { teardownTunnel } from '../../session/teardownTunnel';
import { showSuccess } from '../../service/notify';
import AsyncButton from '../../widgets/AsyncButton';

interface PasswordFields {
  old: string;
  new: string;
  confirmPassword: string;
}

/** The forced password change: old, new and the new one again. */
export default function ChangePasswordForm({ hideCancel, onOk }: { hideCancel?: boolean; onOk?: () => void }) {
  const { client } = useAppContext();
  const [form] = Form.useForm<PasswordFields>();

  const save = async () => {
    let values: PasswordFields;
    try {
      values = await form.validateFields();
    } catch {
      return;
    }
    const resp = await client.changePassword(values);
    if (resp.error) return;
    showSuccess('修改成功');
    teardownTunnel();
    onOk?.();
  };

  return (
    <Form form={form} layout="vertical" requiredMark={false} data-testid="change-password-form">
      <Form.Item label="Tavrel系统初始密码" name="old" rules={[{ required: true }]}>
        <Input.Password autoComplete="current-password" data-testid="password-old" />
      </Form.Item>
      <Form.Item label="设置新密码" name="new" rules={[{ required: true }]}>
        <Input.Password autoComplete="new-password" data-testid="password-new" />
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
        <Input.Password autoComplete="new-password" data-testid="password-confirm" />
      </Form.Item>
      <Space>
        <AsyncButton type="primary" onClick={save} data-testid="password-save">
          保存
        </AsyncButton>
        {!hideCancel && <Button onClick={() => form.resetFields()}>取消</Button>}
      </Space>
    </Form>
  );
}
