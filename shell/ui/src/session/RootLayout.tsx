import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Modal } from 'antd';
import { Outlet, useLocation, useNavigate } from 'react-router-dom';
import type { Resp } from '../service/errorMessages';
import { exportLog } from '../shell/commands';
import { listen, track } from '../shell/events';
import { appLogDir, saveDialog } from '../shell/fs';
import { log } from '../shell/log';
import { settingsStore } from '../shell/store';
import { onCloseRequested, onResized, setWindowSize } from '../shell/window';
import TitleBar from '../widgets/TitleBar';
import { AppContext, readAccount, writeAccount, type AppContextValue, type Protocol } from './AppContext';
import { cleanOldLogs } from './cleanOldLogs';
import { claimStartUp, pageClient } from './pageClient';
import { teardownTunnel } from './teardownTunnel';
import { useCloseWindow } from './useCloseWindow';

export const WINDOW_WIDTH = 800;
export const WINDOW_HEIGHT = 600;

/** The page's own origin: the shell serves it from its embedded files. */
const servedByShell = () => window.location.protocol === 'tavrel:';

async function exportLogs() {
  const dest = await saveDialog({ filters: [{ name: '日志', extensions: ['zip'] }] });
  if (!dest) return;
  await exportLog(await appLogDir(), dest);
}

/**
 * The frame of every page: runs the start-up once, owns the shared context,
 * and ends a session when the service or the controller says so.
 */
export default function RootLayout() {
  const client = pageClient();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const [account, setAccountState] = useState<string | undefined>(() => readAccount());
  const [protocol, setProtocol] = useState<Protocol>('udp');
  const { close, holder: closeHolder } = useCloseWindow();
  const [modal, modalHolder] = Modal.useModal();
  const forcedLogout = useRef(false);

  const setAccount = useCallback((next?: string) => {
    writeAccount(next);
    setAccountState(next);
  }, []);

  // The service and the socket: started once per page, closed with the layout.
  useEffect(() => {
    if (claimStartUp()) {
      cleanOldLogs().catch((e) => log.error(`clean old logs failed: ${e}`));
      client.connect().catch((e) => log.error(`connect failed: ${e}`));
    }
    return () => void client.disconnect();
  }, [client]);

  useEffect(() => {
    const stops = [
      track(onCloseRequested(() => close(true))),
      listen<string>('export-log', () => {
        exportLogs().catch((e) => log.error(`export log failed: ${e}`));
      }),
      listen<string>('protocol-change', (e) => {
        log.info(`协议切换 ${e.payload}`);
        setProtocol(e.payload === 'tcp' ? 'tcp' : 'udp');
      }),
      track(
        onResized(({ width, height, scaleFactor }) => {
          log.info(`窗口尺寸 ${width}x${height}`);
          const scale = scaleFactor || 1;
          if (Math.round(width / scale) !== WINDOW_WIDTH || Math.round(height / scale) !== WINDOW_HEIGHT) {
            void setWindowSize(WINDOW_WIDTH, WINDOW_HEIGHT);
          }
        }),
      ),
    ];
    const noMenu = (e: Event) => e.preventDefault();
    if (servedByShell()) document.addEventListener('contextmenu', noMenu);
    settingsStore()
      .then((store) => store.get<string>('appSettings.protocol'))
      .then((value) => {
        if (!value) return;
        log.debug(`设置连接协议 ${value}`);
        setProtocol(value === 'tcp' ? 'tcp' : 'udp');
      })
      .catch((e) => log.error(`read protocol failed: ${e}`));
    return () => {
      stops.forEach((stop) => stop());
      document.removeEventListener('contextmenu', noMenu);
    };
  }, [close]);

  // Ending a session: the controller refused it, or the service went away.
  useEffect(() => {
    const stops = [
      listen<Resp>('logout', (e) => {
        log.debug('收到退出事件');
        if (forcedLogout.current) return;
        log.debug('开始执行退出事件');
        forcedLogout.current = true;
        setAccount(undefined);
        teardownTunnel();
        modal.warning({
          title: '提示',
          content: e.payload?.error,
          okText: '确定',
          onOk: () => {
            log.debug('确定退出');
            forcedLogout.current = false;
            navigate('/');
          },
        });
      }),
      listen('shutDownClient', () => {
        log.debug('Client shut down');
        setAccount(undefined);
        teardownTunnel();
        forcedLogout.current = false;
        navigate('/');
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [modal, navigate, setAccount]);

  const context = useMemo<AppContextValue>(
    () => ({ client, account, protocol, setAccount }),
    [client, account, protocol, setAccount],
  );

  return (
    <AppContext.Provider value={context}>
      <div className="app">
        {!pathname.startsWith('/main') && <TitleBar onClose={() => close(false)} />}
        <main className="app-body">
          <Outlet />
        </main>
      </div>
      {closeHolder}
      {modalHolder}
    </AppContext.Provider>
  );
}
