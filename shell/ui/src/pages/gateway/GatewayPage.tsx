import { Button, Space, Table, Typography } from 'antd';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useAppContext } from '../../session/AppContext';
import { showError } from '../../service/notify';
import { useTunnel } from '../../tunnel/TunnelContext';
import AsyncButton from '../../widgets/AsyncButton';
import { useGatewayList, useGatewayPing } from '../requests';
import { delayText, inUse, joinRows, lossText, statusText, type GatewayRow } from './gatewayRows';
import './gateway.css';

export default function GatewayPage() {
  const { client } = useAppContext();
  const { connect, disconnect, status } = useTunnel();
  // Set while the list is asked again after a connect made for want of a
  // gateway in use: if that answer still has none, the round ends there
  // instead of connecting again and again.
  const followUp = useRef(false);
  const list = useGatewayList({
    onSuccess: (resp) => {
      const wasFollowUp = followUp.current;
      followUp.current = false;
      if (!resp || resp.error) return;
      const gateways = resp.data ?? [];
      if (gateways.length === 0) {
        void disconnect();
      } else if (!gateways.some((g) => g.state === 1) && !wasFollowUp) {
        followUp.current = true;
        void connect().then(() => list.mutate());
      }
    },
  });
  const ping = useGatewayPing();
  const rows = useMemo(() => joinRows(list.data?.data, ping.data?.data), [list.data, ping.data]);
  const [selected, setSelected] = useState<number | undefined>();

  // The selection follows the gateway in use whenever the rows change.
  useEffect(() => {
    setSelected(inUse(rows)?.id);
  }, [rows]);

  const onConnect = async () => {
    const target = rows.find((r) => r.id === selected);
    if (!target) {
      showError('请选择一个网关');
      return;
    }
    if (target.state === 1) return;
    localStorage.setItem('gateway', String(target.id));
    await client.gatewaySet(target.id);
    await list.mutate();
    await connect();
  };

  const columns = [
    { title: '网关名称', dataIndex: 'name', key: 'name', ellipsis: true },
    {
      title: 'IP',
      dataIndex: 'ip',
      key: 'ip',
      render: (ip: string) => <Typography.Text copyable={{ text: ip }}>{ip}</Typography.Text>,
    },
    { title: '延迟', key: 'delay', render: (_: unknown, r: GatewayRow) => delayText(r.avg_micro) },
    { title: '丢包率', key: 'loss', render: (_: unknown, r: GatewayRow) => lossText(r.loss) },
    { title: '状态', key: 'status', render: (_: unknown, r: GatewayRow) => statusText(r, status) },
  ];

  return (
    <div className="gateway-page" data-testid="gateway-page">
      <Space className="gateway-actions">
        <AsyncButton type="primary" onClick={onConnect}>
          连接
        </AsyncButton>
        <Button loading={ping.isValidating} onClick={() => void ping.mutate()}>
          节点探测
        </Button>
      </Space>
      <Table<GatewayRow>
        size="small"
        rowKey="id"
        pagination={false}
        dataSource={rows}
        columns={columns}
        rowSelection={{
          type: 'radio',
          selectedRowKeys: selected === undefined ? [] : [selected],
          onChange: (keys) => setSelected(keys[0] as number | undefined),
        }}
        onRow={(r) => ({ onClick: () => setSelected(r.id) })}
      />
    </div>
  );
}
