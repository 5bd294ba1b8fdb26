import { CheckCircleFilled, CloseOutlined, MinusCircleFilled, MinusOutlined, SafetyCertificateOutlined } from '@ant-design/icons';
import { Badge, Menu } from 'antd';
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router-dom';
import { useAppContext } from '../../session/AppContext';
import { useCloseWindow } from '../../session/useCloseWindow';
import { useServerSync } from '../../session/useServerSync';
import { checkConnect } from '../../shell/commands';
import { log } from '../../shell/log';
import { hideWindow, startDragging } from '../../shell/window';
import { connectTunnel, disconnectTunnel, shellTunnelDeps } from '../../tunnel/connect';
import { armSelfHeal } from '../../tunnel/connectionWatch';
import { TunnelContext, tunnelStatus, type TunnelContextValue } from '../../tunnel/TunnelContext';
import { useConnectionState } from '../../tunnel/useConnectionState';
import Logo from '../../widgets/Logo';
import { useUpdateCheck } from '../update/useUpdateCheck';
import { startSessionPolls } from './sessionPolls';
import './main.css';

export const MAIN_MENU = [
  { key: '/main', label: '应用' },
  { key: '/main/gateway', label: '网关' },
  { key: '/main/settings', label: '设置' },
];

// The header's free space drags the window; its controls do not.
const CONTROLS = '.ant-menu-item, .ant-menu-submenu, button, .main-status';

/**
 * The logged-in frame: brings the tunnel up on arrival and on every change
 * of transport, shows its status, keeps the session current at the
 * controller, and hands the tunnel to the pages below.
 */
export default function MainLayout() {
  const { client, account, protocol } = useAppContext();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const { close, holder } = useCloseWindow();
  const { check } = useUpdateCheck();
  const isConnect = useConnectionState();
  const [disconnected, setDisconnected] = useState(true);
  const mounted = useRef(true);

  // The self-heal reads these when it fires, not when it was armed.
  const protocolRef = useRef(protocol);
  protocolRef.current = protocol;
  const accountRef = useRef(account);
  accountRef.current = account;

  const deps = useMemo(
    () =>
      shellTunnelDeps(client, (v) => {
        if (mounted.current) setDisconnected(v);
      }),
    [client],
  );
  const connect = useCallback(() => connectTunnel(protocolRef.current, deps), [deps]);
  const disconnect = useCallback(() => disconnectTunnel(deps), [deps]);

  // Each start's self-heal runs out even when the transport changes again
  // before it fires; leaving the layout cancels them all.
  const selfHeals = useRef<(() => void)[]>([]);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      selfHeals.current.forEach((cancel) => cancel());
      selfHeals.current = [];
    };
  }, []);

  // On arrival and on every change of transport: connect, and look again once 5 s later.
  useEffect(() => {
    void connect();
    selfHeals.current.push(
      armSelfHeal({
        check: checkConnect,
        loggedIn: () => !!accountRef.current,
        disconnect,
        connect,
        log,
      }),
    );
  }, [protocol, connect, disconnect]);

  useEffect(() => {
    if (!account) return;
    return startSessionPolls(client, (what, e) => log.error(`${what} failed: ${e}`));
  }, [client, account]);
  useServerSync();

  useEffect(() => {
    log.debug('自动检查更新');
    void check(false);
    // Once per arrival at the main layout.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const status = tunnelStatus(disconnected, isConnect);
  const tunnel = useMemo<TunnelContextValue>(
    () => ({ isConnect, status, connect, disconnect }),
    [isConnect, status, connect, disconnect],
  );

  const onHeaderMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest(CONTROLS)) return;
    void startDragging().catch(() => {});
  };
  const selected = MAIN_MENU.filter((m) => m.key === pathname || (m.key !== '/main' && pathname.startsWith(m.key)));

  return (
    <TunnelContext.Provider value={tunnel}>
      <div className="main-layout">
        <header className="main-header" onMouseDown={onHeaderMouseDown} data-testid="main-header">
          <Logo size={30} />
          <span className="main-title">Tavrel客户端</span>
          <Menu
            className="main-menu"
            mode="horizontal"
            items={MAIN_MENU}
            selectedKeys={selected.map((m) => m.key)}
            onClick={({ key }) => navigate(key)}
          />
          <span className="main-status" data-testid="tunnel-status">
            <Badge
              count={
                status === '已连接' ? (
                  <CheckCircleFilled className="main-status-badge" style={{ color: '#52c41a' }} />
                ) : (
                  <MinusCircleFilled className="main-status-badge" style={{ color: '#bfbfbf' }} />
                )
              }
              offset={[-2, 18]}
            >
              <SafetyCertificateOutlined className="main-status-icon" />
            </Badge>
            <span className="main-status-text" data-testid="tunnel-status-text">
              {status}
            </span>
          </span>
          <button className="main-header-button" aria-label="隐藏" data-testid="main-hide" onClick={() => void hideWindow()}>
            <MinusOutlined />
          </button>
          <button className="main-header-button" aria-label="关闭" data-testid="main-close" onClick={() => close(true)}>
            <CloseOutlined />
          </button>
        </header>
        <section className="main-body">
          <Outlet />
        </section>
      </div>
      {holder}
    </TunnelContext.Provider>
  );
}
