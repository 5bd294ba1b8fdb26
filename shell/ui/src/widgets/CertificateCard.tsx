import { Typography } from 'antd';
import certificatePicture from '../assets/certificate.svg';
import './CertificateCard.css';

export interface CertificateFields {
  code?: string;
  issuer?: string;
  subject?: string;
  validity?: string;
}

// The client certificate as the user sees it: serial, issuer and subject
// beside the picture, the validity below.
export default function CertificateCard({ code, issuer, subject, validity }: CertificateFields) {
  const rows: [string, string | undefined][] = [
    ['序列号', code],
    ['签发者', issuer],
    ['主体名', subject],
  ];
  return (
    <div className="certificate-card" data-testid="certificate-card">
      <div className="certificate-card-panel">
        <img src={certificatePicture} width={112} height={112} alt="" />
        <dl className="certificate-card-list">
          {rows.map(([label, value]) => (
            <div key={label} className="certificate-card-row">
              <dt>
                <Typography.Text strong>{label}</Typography.Text>
              </dt>
              <dd>
                <Typography.Text>{value}</Typography.Text>
              </dd>
            </div>
          ))}
        </dl>
      </div>
      <Typography.Paragraph className="certificate-card-validity" type="secondary">
        有效期:{validity}
      </Typography.Paragraph>
    </div>
  );
}
