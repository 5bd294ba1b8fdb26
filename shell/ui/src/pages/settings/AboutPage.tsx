import { Button, Typography } from 'antd';
import { useEffect, useState } from 'react';
import useSWR from 'swr';
import { useAppContext } from '../../session/AppContext';
import { showError } from '../../service/notify';
import { getVersion } from '../../shell/app';
import { useUpdateCheck } from '../update/useUpdateCheck';
import Logo from '../../widgets/Logo';

export default function AboutPage() {
  const { client } = useAppContext();
  const { check } = useUpdateCheck();
  const [version, setVersion] = useState('');
  const release = useSWR('ReleaseInfo', () => client.releaseInfo());
  const info = release.data?.data as { iamVersion?: string; sdpVersion?: string } | null | undefined;

  useEffect(() => {
    void getVersion().then(setVersion);
  }, []);

  const checkNow = async () => {
    if (!(await check(false))) showError('当前已是最新版本');
  };

  return (
    <div className="settings-centre" data-testid="about-page">
      <Logo size={96} />
      <Typography.Text>当前版本：{version}</Typography.Text>
      {info && (
        <>
          <Typography.Text>IAM版本：{info.iamVersion}</Typography.Text>
          <Typography.Text>SDP版本：{info.sdpVersion}</Typography.Text>
        </>
      )}
      <Button type="primary" onClick={() => void checkNow()}>
        检查更新
      </Button>
    </div>
  );
}
