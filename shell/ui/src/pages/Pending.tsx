import { Result } from 'antd';
import { useLocation } from 'react-router-dom';

/** Stands in for a page whose turn has not come yet. */
export default function Pending() {
  const { pathname } = useLocation();
  return <Result status="info" title="页面建设中" subTitle={pathname} data-testid="pending-page" />;
}
