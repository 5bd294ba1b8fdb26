import { SwapOutlined } from '@ant-design/icons';
import { Button, Checkbox, Divider, Form, Input, Modal, Spin } from 'antd';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useAppContext } from '../../session/AppContext';
import { useServerSync } from '../../session/useServerSync';
import { ERROR_MESSAGES } from '../../service/errorMessages';
import { showError } from '../../service/notify';
import { getVersion } from '../../shell/app';
import { log } from '../../shell/log';
import Logo from '../../widgets/Logo';
import { useUpdateCheck } from '../update/useUpdateCheck';
import ChangePasswordForm from './ChangePasswordForm';
import { keepLogin, restoreLogin } from './savedLogin';
import { useSecondFactor } from './SecondFactorDialog';
import './login.css';

/** The `data` of a login reply. */
export const LoginResult = { Success: 0, IpLock: 3, Lock: 4, TerminalLock: 5, EditPassword: 6, DoubleAuth: 7 } as const;

/** 1 password, 2 LDAP. */
type Method = 1 | 2;

interface LoginFields {
  account: string;
  password: string;
  rememberPassword: boolean;
  code?: string;
}

const EMPTY: LoginFields = { account: '', password: '', rememberPassword: false, code: '' };

export default function LoginPage() {
  const { client, setAccount } = useAppContext();
  const navigate = useNavigate();
  const { check } = useUpdateCheck();
  const secondFactor = useSecondFactor();
  const [form] = Form.useForm<LoginFields>();
  const [method, setMethod] = useState<Method>(1);
  const [showCode, setShowCode] = useState(false);
  const [busy, setBusy] = useState(false);
  const [changingPassword, setChangingPassword] = useState(false);
  const [version, setVersion] = useState('');
  useServerSync();

  useEffect(() => {
    getVersion().then(setVersion, () => {});
  }, []);

  // Answers may come back out of order: only the one for the account in the
  // field counts.
  const askOtp = useCallback(
    (account: string) => {
      client.checkOtp(account).then(
        (on) => {
          if (form.getFieldValue('account') === account) setShowCode(on === true);
        },
        () => {},
      );
    },
    [client, form],
  );

  // Each method keeps its own saved form; a switch restores that method's.
  const restoring = useRef(0);
  useEffect(() => {
    const turn = ++restoring.current;
    void restoreLogin(method).then((saved) => {
      if (turn !== restoring.current) return;
      if (!saved) {
        form.setFieldsValue(EMPTY);
        setShowCode(false);
        return;
      }
      form.setFieldsValue({ ...saved, code: '' });
      if (saved.account) askOtp(saved.account);
      else setShowCode(false);
    });
  }, [method, form, askOtp]);

  const onValuesChange = (changed: Partial<LoginFields>) => {
    if (!('account' in changed)) return;
    if (changed.account) askOtp(changed.account);
    else setShowCode(false);
  };

  const login = async () => {
    let values: LoginFields;
    try {
      values = await form.validateFields();
    } catch {
      return;
    }
    setBusy(true);
    let resp;
    try {
      resp = await client.login({
        method,
        code: showCode ? (values.code ?? '') : '',
        account: values.account,
        password: values.password,
        rememberPassword: !!values.rememberPassword,
      });
    } finally {
      setBusy(false);
    }
    if (resp.error) return;
    log.debug(`login: ${JSON.stringify(resp)}`);
    setAccount(values.account);
    await keepLogin(method, {
      account: values.account,
      password: values.password,
      rememberPassword: !!values.rememberPassword,
    });
    if (resp.code === 4010) {
      await check(true, values.account);
    } else if (resp.data === LoginResult.EditPassword) {
      setChangingPassword(true);
    } else if (resp.data === LoginResult.DoubleAuth) {
      await secondFactor.begin();
    } else if (resp.data === LoginResult.Success) {
      log.debug(`router path ===> ${window.location.pathname}`);
      navigate('/main');
    } else if (ERROR_MESSAGES[resp.code]) {
      showError(ERROR_MESSAGES[resp.code]);
    }
  };

  return (
    <div className="login-page" data-testid="login-page">
      <Logo size={100} />
      <h2 className="login-title" data-testid="login-title">
        {method === 2 ? 'LDAP账号登录' : '账号登录'}
      </h2>
      <Form
        form={form}
        className="login-form"
        initialValues={EMPTY}
        onValuesChange={onValuesChange}
        onFinish={() => void login()}
      >
        <Form.Item name="account" rules={[{ required: true, message: '请输入账号' }]}>
          <Input placeholder="请输入账号" autoComplete="username" data-testid="login-account" />
        </Form.Item>
        <Form.Item name="password" rules={[{ required: true, message: '请输入密码' }]}>
          <Input.Password placeholder="请输入密码" autoComplete="current-password" data-testid="login-password" />
        </Form.Item>
        <Form.Item name="rememberPassword" valuePropName="checked">
          <Checkbox data-testid="login-remember">记住密码</Checkbox>
        </Form.Item>
        {showCode && (
          <Form.Item name="code" rules={[{ required: true, message: '请输入双因素随机码' }]}>
            <Input placeholder="请输入双因素随机码" autoComplete="one-time-code" data-testid="login-code" />
          </Form.Item>
        )}
        <Form.Item>
          <Button type="primary" htmlType="submit" block data-testid="login-submit">
            登录
          </Button>
        </Form.Item>
      </Form>
      <Divider plain className="login-divider">
        其他方式登录
      </Divider>
      <button
        className="login-switch"
        aria-label="切换登录方式"
        onClick={() => setMethod((m) => (m === 1 ? 2 : 1))}
        data-testid="login-switch"
      >
        <SwapOutlined />
      </button>
      <span className="login-version" data-testid="login-version">
        V{version}
      </span>
      <Modal open={busy} closable={false} footer={null} maskClosable={false} keyboard={false} centered width={120}>
        <div className="login-busy" data-testid="login-busy">
          <Spin />
        </div>
      </Modal>
      <Modal
        open={changingPassword}
        title="首次改密/密码过期"
        closable={false}
        footer={null}
        maskClosable={false}
        keyboard={false}
        destroyOnHidden
      >
        <ChangePasswordForm hideCancel onOk={() => setChangingPassword(false)} />
      </Modal>
      {secondFactor.dialog}
    </div>
  );
}
