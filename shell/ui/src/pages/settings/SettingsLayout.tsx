import { InfoCircleOutlined, LockOutlined, LogoutOutlined, SafetyOutlined, UserOutlined } from '@ant-design/icons';
import { Menu } from 'antd';
import { Outlet, useLocation, useNavigate } from 'react-router-dom';
import './settings.css';

export const SETTINGS_MENU = [
  { key: '/main/settings', label: '个人信息', icon: <UserOutlined /> },
  { key: '/main/settings/password', label: '修改密码', icon: <LockOutlined /> },
  { key: '/main/settings/security', label: '安全设置', icon: <SafetyOutlined /> },
  { key: '/main/settings/logout', label: '退出登录', icon: <LogoutOutlined /> },
  { key: '/main/settings/about', label: '关于', icon: <InfoCircleOutlined /> },
];

export default function SettingsLayout() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  return (
    <div className="settings-layout" data-testid="settings-layout">
      <Menu
        className="settings-menu"
        mode="inline"
        style={{ width: 192 }}
        selectedKeys={[pathname]}
        items={SETTINGS_MENU}
        onClick={({ key }) => navigate(key)}
      />
      <div className="settings-page">
        <Outlet />
      </div>
    </div>
  );
}
