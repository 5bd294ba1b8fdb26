import { Button, Typography } from 'antd';
import { useEffect, useState } from 'react';
import { useAppContext } from '../../session/AppContext';
import AsyncButton from '../../widgets/AsyncButton';
import CertificateCard, { type CertificateFields } from '../../widgets/CertificateCard';
import Logo from '../../widgets/Logo';
import { hasClientCertificate } from './certsDir';
import './certificate.css';

export default function CertificateSetupPage() {
  const { client } = useAppContext();
  const [known, setKnown] = useState(false);
  const [card, setCard] = useState<CertificateFields | undefined>();
  const [showCard, setShowCard] = useState(false);

  useEffect(() => {
    void hasClientCertificate().then(setKnown);
  }, []);

  const readCard = async () => {
    const resp = await client.certificateInfo();
    setCard((resp.data ?? undefined) as CertificateFields | undefined);
  };

  const view = async () => {
    await readCard();
    setShowCard(true);
  };

  const generate = async () => {
    await client.certificateCreate();
    setKnown(true);
    await readCard();
  };

  const renew = async () => {
    await client.certificateCreate();
    await readCard();
  };

  if (showCard) {
    return (
      <div className="certificate-page" data-testid="certificate-setup-page">
        <CertificateCard {...card} />
        <div className="certificate-actions">
          <AsyncButton type="primary" onClick={renew}>
            更新证书
          </AsyncButton>
        </div>
      </div>
    );
  }
  return (
    <div className="certificate-page certificate-intro" data-testid="certificate-setup-page">
      <Logo />
      <Typography.Title level={4}>Tavrel客户端</Typography.Title>
      <Typography.Text type="secondary">
        {known ? '系统检测已生成证书' : '系统检测到该客户端无初始化证书，请生成证书'}
      </Typography.Text>
      {known ? (
        <Button type="primary" onClick={() => void view()}>
          查看证书
        </Button>
      ) : (
        <AsyncButton type="primary" onClick={generate}>
          生成证书
        </AsyncButton>
      )}
    </div>
  );
}
