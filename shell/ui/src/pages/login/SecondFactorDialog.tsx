import { Button, Input, Modal } from 'antd';
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { useAppContext } from '../../session/AppContext';
import { showError } from '../../service/notify';
import AsyncButton from '../../widgets/AsyncButton';
import { maskEmail, maskMobile, resendText } from './masks';

/** 1 SMS, 2 e-mail. */
type Option = 1 | 2;

export const RESEND_SECONDS = 60;

interface Profile {
  mobile?: string;
  email?: string;
}

/**
 * The second factor of a login: a choice between SMS and e-mail when the
 * controller offers both, then the code sent over the chosen channel.
 * `begin` runs after a login whose result asks for it; `dialog` goes into
 * the page.
 */
export function useSecondFactor(): { begin(): Promise<void>; dialog: ReactNode } {
  const { client } = useAppContext();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [profile, setProfile] = useState<Profile>({});
  const [picked, setPicked] = useState<Option>(1);
  const [channel, setChannel] = useState<Option | undefined>();
  const [code, setCode] = useState('');
  const [countdown, setCountdown] = useState(0);

  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((s) => Math.max(0, s - 1)), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  const sendCode = useCallback(
    async (via: Option) => {
      setCountdown(RESEND_SECONDS);
      const resp = via === 1 ? await client.sendSMSCode() : await client.sendMailCode();
      if (!resp.error) setCountdown(RESEND_SECONDS);
    },
    [client],
  );

  const openChannel = useCallback(
    (via: Option) => {
      setChannel(via);
      setOpen(true);
      void sendCode(via);
    },
    [sendCode],
  );

  const begin = useCallback(async () => {
    const info = await client.getUserInfo();
    const p: Profile = info.data ?? {};
    setProfile(p);
    const cfg = (await client.doubleAuthConfig()).data ?? { sms: false, mail: false };
    if (cfg.sms && cfg.mail) {
      setPicked(1);
      setChannel(undefined);
      setOpen(true);
    } else if (cfg.sms) {
      if (p.mobile) openChannel(1);
      else showError('暂未绑定手机号');
    } else if (cfg.mail) {
      if (p.email) openChannel(2);
      else showError('暂未绑定邮箱');
    }
  }, [client, openChannel]);

  const reset = () => {
    setCode('');
    setOpen(false);
    setPicked(1);
    setChannel(undefined);
    setCountdown(0);
  };

  const confirm = async () => {
    const typed = code;
    setCode('');
    const resp = await client.checkCode(typed);
    if (!resp.error) navigate('/main');
  };

  const addressOf = (o: Option) => (o === 1 ? profile.mobile : profile.email);
  const maskOf = (o: Option) => (o === 1 ? maskMobile(profile.mobile ?? '') : maskEmail(profile.email ?? ''));
  const title = `二次认证-${channel === 1 ? '手机验证码' : channel === 2 ? '邮箱验证码' : '选择登录方式'}`;

  const optionBox = (o: Option) => {
    const has = !!addressOf(o);
    return (
      <div
        key={o}
        className={`factor-option${picked === o ? ' factor-option-picked' : ''}`}
        onClick={() => setPicked(o)}
        data-testid={o === 1 ? 'factor-sms' : 'factor-mail'}
      >
        <div className="factor-option-title">{o === 1 ? '选择短信验证码' : '选择邮箱验证码'}</div>
        <div className="factor-option-text">
          {has ? (
            <>
              {o === 1 ? '平台将向您的手机号' : '平台将向您的邮箱'}
              <span className="factor-mask">{maskOf(o)}</span>
              发送验证码
            </>
          ) : o === 1 ? (
            '当前账户未绑定手机，无法使用手机验证码认证'
          ) : (
            '当前账户未绑定邮箱，无法使用邮件验证码认证'
          )}
        </div>
      </div>
    );
  };

  const dialog = (
    <Modal open={open} title={title} footer={null} maskClosable={false} onCancel={reset} destroyOnHidden width={460}>
      {channel === undefined ? (
        <div data-testid="factor-choice">
          <p>为了保障您的账号安全，请选择一个认证方式，完成身份验证</p>
          <div className="factor-options">{[1, 2].map((o) => optionBox(o as Option))}</div>
          <Button
            type="primary"
            block
            onClick={() => {
              if (addressOf(picked)) openChannel(picked);
            }}
            data-testid="factor-next"
          >
            下一步
          </Button>
          <p className="factor-help">
            <span style={{ color: 'red' }}>无法登录?</span>请联系您的企业管理员
          </p>
        </div>
      ) : (
        <div data-testid="factor-channel">
          <p>
            验证码已发送至<span className="factor-sent-to" data-testid="factor-sent-to">{maskOf(channel)}</span>
          </p>
          <div className="factor-code-row">
            <Input
              placeholder="请输入验证码"
              value={code}
              onChange={(e) => setCode(e.target.value)}
              data-testid="factor-code"
            />
            <Button disabled={countdown > 0} onClick={() => void sendCode(channel)} data-testid="factor-resend">
              {resendText(countdown)}
            </Button>
          </div>
          <AsyncButton type="primary" block onClick={confirm} data-testid="factor-confirm">
            确认
          </AsyncButton>
        </div>
      )}
    </Modal>
  );

  return { begin, dialog };
}
