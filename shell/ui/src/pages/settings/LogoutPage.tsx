import { Button, Typography } from 'antd';
import { useNavigate } from 'react-router-dom';
import { useAppContext } from '../../session/AppContext';
import { teardownTunnel } from '../../session/teardownTunnel';
import Logo from '../../widgets/Logo';

export default function LogoutPage() {
  const { client, account } = useAppContext();
  const navigate = useNavigate();
  const logout = () => {
    // The local service ends without answering; the session's end follows
    // from the lost connection.
    client.logout();
    teardownTunnel();
    navigate('/');
  };
  return (
    <div className="settings-centre" data-testid="logout-page">
      <Logo size={96} />
      <Typography.Title level={5}>{account}</Typography.Title>
      <Button type="primary" danger onClick={logout}>
        退出登录
      </Button>
    </div>
  );
}
