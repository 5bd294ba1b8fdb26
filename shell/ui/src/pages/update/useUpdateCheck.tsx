import { Button, Modal, Space, theme, Typography } from 'antd';
import { useCallback, useRef, useState } from 'react';
import { useAppContext } from '../../session/AppContext';
import { showError } from '../../service/notify';
import { runUpgrade, type UpdateRecord } from './runUpgrade';

function UpdateBody({ record }: { record: UpdateRecord }) {
  const { token } = theme.useToken();
  return (
    <div data-testid="update-dialog">
      <Typography.Paragraph>客户端发现新版本</Typography.Paragraph>
      <Typography.Paragraph>
        版本号：<span style={{ color: token.colorPrimary }}>{record.appVersion}</span>
      </Typography.Paragraph>
      <Typography.Paragraph>更新描述</Typography.Paragraph>
      <Typography.Paragraph style={{ whiteSpace: 'pre-line' }}>{record.desc}</Typography.Paragraph>
    </div>
  );
}

function UpdateFooter({ record, forced, onClose }: { record: UpdateRecord; forced: boolean; onClose(): void }) {
  const [running, setRunning] = useState(false);
  const upgrade = async () => {
    setRunning(true);
    try {
      await runUpgrade(record);
    } catch (e) {
      showError(e instanceof Error ? e.message : String(e));
    } finally {
      setRunning(false);
    }
  };
  return (
    <Space style={{ display: 'flex', justifyContent: 'flex-end', marginTop: 12 }}>
      <Button type="primary" loading={running} onClick={() => void upgrade()} data-testid="update-now">
        立即升级
      </Button>
      <Button
        disabled={forced}
        onClick={() => {
          if (!running) onClose();
        }}
        data-testid="update-later"
      >
        暂不更新
      </Button>
    </Space>
  );
}

/**
 * Asks the controller for a newer client and, when there is one, shows the
 * update dialog; `forced` leaves the user no way around the upgrade.
 * `check` yields true when it showed the dialog or nobody is logged in, false
 * when the check failed or the client is the latest. `account` names the
 * account to check for when it is not yet the context's (just logged in).
 */
export function useUpdateCheck(): { check(forced?: boolean, account?: string): Promise<boolean> } {
  const { client, account } = useAppContext();
  const accountRef = useRef(account);
  accountRef.current = account;
  const check = useCallback(
    async (forced = false, who?: string) => {
      const forAccount = who ?? accountRef.current;
      if (!forAccount) return true;
      const resp = await client.appVersionCheck(forAccount);
      if (resp.error || !resp.data || resp.data.latest) return false;
      const record = resp.data as UpdateRecord;
      // One dialog in front: a confirmation still open would hide it.
      Modal.destroyAll();
      const dialog = Modal.confirm({
        title: '更新提醒',
        icon: null,
        closable: false,
        maskClosable: false,
        keyboard: false,
        content: <UpdateBody record={record} />,
        footer: <UpdateFooter record={record} forced={forced} onClose={() => dialog.destroy()} />,
      });
      return true;
    },
    [client],
  );
  return { check };
}
