import { Button, Form, Input, Typography } from 'antd';
import { QRCodeCanvas } from 'qrcode.react';
import { useCallback, useEffect, useState } from 'react';
import { useAppContext } from '../../session/AppContext';
import Logo from '../../widgets/Logo';
import SectionTitle from '../../widgets/SectionTitle';
import { ENROL_PICTURE } from './pictures';

export default function SecurityPage() {
  const { client, account } = useAppContext();
  const [enabled, setEnabled] = useState<boolean | undefined>();
  // The enrolment address (an otpauth text with the new secret) lives only
  // in this page's state while the user scans it: never logged, never stored.
  const [address, setAddress] = useState<string | undefined>();
  const [form] = Form.useForm<{ code: string }>();

  const refresh = useCallback(async () => {
    setEnabled(await client.checkOtp(account ?? ''));
  }, [client, account]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const enrol = async () => {
    const resp = await client.getOtpQRCode();
    if (!resp.error && typeof resp.data === 'string' && resp.data) setAddress(resp.data);
  };

  const confirm = async () => {
    const values = await form.validateFields().catch(() => undefined);
    if (!values) return;
    const resp = await client.openOtp(values.code);
    if (resp.error) {
      form.setFieldsValue({ code: '' });
      return;
    }
    form.resetFields();
    setAddress(undefined);
    await refresh();
  };

  const switchOff = async () => {
    await client.closeOtp();
    await refresh();
  };

  let body;
  if (address) {
    body = (
      <div className="otp-enrol" data-testid="otp-enrol">
        <Typography.Text>二维码</Typography.Text>
        <QRCodeCanvas value={address} size={128} level="L" boostLevel={false} marginSize={0} bgColor="#ffffff" fgColor="#000000" />
        <Typography.Text strong>双因素认证二维码</Typography.Text>
        <Typography.Text type="secondary">推荐使用Google Authenticator,Authy或者Microsoft Authenticator</Typography.Text>
        <Form form={form} layout="inline" onFinish={() => void confirm()}>
          <Form.Item label="TOTP" name="code" rules={[{ required: true }]}>
            <Input placeholder="请输入双因素认证授权码" autoComplete="one-time-code" style={{ width: 220 }} />
          </Form.Item>
          <Form.Item>
            <Button type="primary" onClick={() => void confirm()}>
              确认
            </Button>
          </Form.Item>
        </Form>
      </div>
    );
  } else if (enabled) {
    body = (
      <div className="settings-centre" data-testid="otp-on">
        <Logo size={96} />
        <Typography.Text>你已完成双因素认证！</Typography.Text>
        <Button onClick={() => void switchOff()}>关闭OTP</Button>
      </div>
    );
  } else if (enabled === false) {
    body = (
      <div className="settings-centre" data-testid="otp-off">
        <img src={ENROL_PICTURE} width={96} height={96} alt="" />
        <Typography.Text className="otp-headline">您还未开启双因素认证！</Typography.Text>
        <Typography.Text type="secondary">系统存在被暴力破解的风险</Typography.Text>
        <Button type="primary" onClick={() => void enrol()}>
          开启OTP
        </Button>
      </div>
    );
  }

  return (
    <div data-testid="security-page">
      <SectionTitle>安全设置</SectionTitle>
      <Typography.Text type="secondary">双因素认证</Typography.Text>
      {body}
    </div>
  );
}
