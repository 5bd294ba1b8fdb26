import { CloseCircleFilled } from '@ant-design/icons';
import { Button, Modal, Select, Typography } from 'antd';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { runtimeDownloadUrl } from '../shell/app';
import { log } from '../shell/log';
import { openUrl } from '../shell/opener';
import { isDotnetReady, waitForDotnet } from '../tunnel/helpers';
import AsyncButton from '../widgets/AsyncButton';
import Logo from '../widgets/Logo';
import { useAppContext } from './AppContext';
import {
  consistentChoice,
  entryLabel,
  readControllers,
  readCurrentController,
  splitControllerUrl,
  writeCurrentController,
} from './controllers';
import { resetStartPollCount, waitConnected } from './waitConnected';

/** The first page: pick a controller and check it before the login. */
export default function StartPage() {
  const { client } = useAppContext();
  const navigate = useNavigate();
  const [controllers] = useState(() => readControllers());
  const [current, setCurrent] = useState(() => {
    const stored = readCurrentController();
    const choice = consistentChoice(readControllers(), stored);
    if (choice !== stored) writeCurrentController(choice);
    return choice;
  });
  const [runtimeMissing, setRuntimeMissing] = useState(false);
  const [installing, setInstalling] = useState(false);
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    resetStartPollCount();
    isDotnetReady()
      .then((ready) => {
        if (!ready && shown.current) setRuntimeMissing(true);
      })
      .catch((e) => log.error(`runtime check failed: ${e}`));
    return () => {
      shown.current = false;
    };
  }, []);

  const install = async () => {
    setInstalling(true);
    try {
      await openUrl(await runtimeDownloadUrl());
      await waitForDotnet();
      if (shown.current) setRuntimeMissing(false);
    } catch (e) {
      log.error(`runtime install failed: ${e}`);
    } finally {
      if (shown.current) setInstalling(false);
    }
  };

  const next = async () => {
    if (!(await waitConnected(client, () => shown.current))) return;
    const url = readCurrentController();
    if (!url) return;
    const { host, portText, port } = splitControllerUrl(url);
    const resp = await client.serverAuth(host, port);
    if (resp.error) return;
    localStorage.setItem('ip', host);
    localStorage.setItem('port', portText);
    if (shown.current) navigate('/login');
  };

  return (
    <section className="start-page" data-testid="start-page">
      <Logo />
      <Typography.Title level={3} style={{ margin: 0 }}>
        Tavrel客户端
      </Typography.Title>
      <Typography.Text type="secondary">请在设置中配置控制器</Typography.Text>
      <Select
        className="start-select"
        data-testid="controller-select"
        placeholder="请选择控制器"
        value={current || undefined}
        options={controllers.map((e) => ({ value: e.url, label: entryLabel(e) }))}
        onChange={(url: string) => {
          writeCurrentController(url);
          setCurrent(url);
        }}
      />
      <AsyncButton type="primary" className="start-next" data-testid="start-next" onClick={next}>
        下一步
      </AsyncButton>
      <Modal
        open={runtimeMissing}
        closable={false}
        maskClosable={false}
        keyboard={false}
        title={
          <span>
            <CloseCircleFilled style={{ color: '#ff4d4f', marginRight: 8 }} />
            需要安装运行环境
          </span>
        }
        footer={
          <Button type="primary" loading={installing} onClick={() => void install()} data-testid="runtime-install">
            点击去安装
          </Button>
        }
      />
    </section>
  );
}
