import useSWR from 'swr';
import { useAppContext } from '../../session/AppContext';
import CertificateCard, { type CertificateFields } from '../../widgets/CertificateCard';
import SectionTitle from '../../widgets/SectionTitle';

export default function CertificateInfoPage() {
  const { client } = useAppContext();
  const info = useSWR('CertificateInfo', () => client.certificateInfo());
  const fields = info.data?.data as CertificateFields | null | undefined;
  return (
    <div data-testid="certificate-info-page">
      <SectionTitle>证书信息</SectionTitle>
      {fields && <CertificateCard {...fields} />}
    </div>
  );
}
