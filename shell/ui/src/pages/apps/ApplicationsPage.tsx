import { Button, Input, Select, Space, Tabs, Typography } from 'antd';
import { useState } from 'react';
import { useAppContext } from '../../session/AppContext';
import { openUrl } from '../../shell/opener';
import { useTunnel } from '../../tunnel/TunnelContext';
import { useAppList, useApplicationChange, useTagList, useUserInfo, type Application } from '../requests';
import AppCell from './AppCell';
import { paging } from './paging';
import './apps.css';

const TABS = [
  { key: '0', label: '我的应用' },
  { key: '1', label: '我的收藏' },
];

export default function ApplicationsPage() {
  const { client, account } = useAppContext();
  const { connect } = useTunnel();
  const [typed, setTyped] = useState('');
  const [name, setName] = useState('');
  const [page, setPage] = useState(1);
  const [property, setProperty] = useState(0);
  const [tagIds, setTagIds] = useState<number[]>([]);

  // A failed list is asked again every second for as long as it fails and
  // someone is logged in.
  const list = useAppList(
    { page, name, property, tagIds },
    { refreshInterval: (latest) => (account && latest?.error ? 1000 : 0), refreshWhenHidden: true },
  );
  const tags = useTagList();
  const user = useUserInfo();
  // The controller changed the set of applications: the tunnel's protected
  // addresses follow it, so the tunnel is made again and the list refreshed.
  useApplicationChange({
    refreshInterval: account ? 10000 : 0,
    refreshWhenHidden: true,
    onSuccess: (resp) => {
      if (resp?.data && resp.data.opt !== 'normal') {
        void connect();
        void list.mutate();
      }
    },
  });

  const total = list.data?.data?.total ?? 0;
  const apps = list.data?.data?.applications ?? [];
  const p = paging(total, page);

  const open = (app: Application) => {
    const first = app.accounts?.[0];
    if (!first) return;
    const url = first.loginUrl ?? '';
    void client.accessLogReport({
      account: account ?? '',
      name: user.data?.data?.name ?? '',
      appName: app.name,
      appAddress: url,
    });
    void openUrl(url);
  };

  const like = async (app: Application) => {
    await client.likeApp(app.id, !app.isLike);
    await list.mutate();
  };

  return (
    <div className="apps-page" data-testid="apps-page">
      <Space className="apps-filters" size={12}>
        <Input.Search
          style={{ width: 200 }}
          placeholder="请输入应用名称"
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
          onSearch={() => setName(typed)}
        />
        <Select
          mode="multiple"
          allowClear
          style={{ minWidth: 200 }}
          placeholder="请选择标签"
          options={tags.data ?? []}
          value={tagIds}
          onChange={(ids: number[]) => setTagIds(ids)}
        />
      </Space>
      <Tabs
        className="apps-tabs"
        activeKey={String(property)}
        items={TABS}
        onChange={(key) => {
          setProperty(Number(key));
          setPage(1);
        }}
      />
      <div className="apps-grid">
        {apps.map((app) => (
          <AppCell key={app.id} app={app} onOpen={open} onLike={(a) => void like(a)} />
        ))}
      </div>
      <div className="apps-footer">
        <Typography.Text data-testid="apps-footer-text">{p.footer}</Typography.Text>
        <Space size={8}>
          <Button size="small" disabled={p.prevDisabled} onClick={() => setPage(page - 1)}>
            上一页
          </Button>
          <Button size="small" disabled={p.nextDisabled} onClick={() => setPage(page + 1)}>
            下一页
          </Button>
          <Button size="small" disabled={p.homeDisabled} onClick={() => setPage(1)}>
            回到首页
          </Button>
        </Space>
      </div>
    </div>
  );
}
