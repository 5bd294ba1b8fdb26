import { Button, Modal, Space } from 'antd';
import { useCallback, type ReactNode } from 'react';
import { closeAllProcess } from '../shell/commands';
import { closeWindow, hideWindow } from '../shell/window';
import { log } from '../shell/log';
import { killV2ray, runVpnHelper } from '../tunnel/helpers';

/** Ends the program: takes the tunnel down, stops every helper and closes the window. */
export async function quitClient(): Promise<void> {
  await hideWindow().catch(() => {});
  await runVpnHelper('remove').catch((e) => log.error(`vpn remove failed: ${e}`));
  await killV2ray().catch((e) => log.error(`kill v2ray failed: ${e}`));
  void closeAllProcess().catch(() => {});
  await closeWindow();
}

/**
 * The window's close: with `ask` the user chooses between hiding to the tray
 * and quitting; without it the program ends at once.
 */
export function useCloseWindow(): { close(ask?: boolean): void; holder: ReactNode } {
  const [modal, holder] = Modal.useModal();
  const close = useCallback(
    (ask = true) => {
      if (!ask) {
        void closeAllProcess().catch(() => {});
        void closeWindow();
        return;
      }
      const dialog = modal.confirm({
        title: '提示',
        closable: true,
        icon: null,
        content: '请选择关闭窗口方式',
        footer: (
          <Space style={{ display: 'flex', justifyContent: 'flex-end', marginTop: 16 }}>
            <Button
              data-testid="close-hide"
              onClick={() => {
                dialog.destroy();
                void hideWindow();
              }}
            >
              隐藏到任务栏
            </Button>
            <Button
              type="primary"
              data-testid="close-quit"
              onClick={() => {
                dialog.destroy();
                void quitClient();
              }}
            >
              退出客户端
            </Button>
          </Space>
        ),
      });
    },
    [modal],
  );
  return { close, holder };
}
