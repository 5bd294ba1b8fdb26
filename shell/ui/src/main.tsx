import '@ant-design/v5-patch-for-react-19';
import ReactDOM from 'react-dom/client';
import { ConfigProvider } from 'antd';
import zhCN from 'antd/locale/zh_CN';
import { RouterProvider } from 'react-router-dom';
import { createRouter } from './routes';
import './index.css';

// No StrictMode: its second mount in development would close the one socket
// that the layout opens once per page.
ReactDOM.createRoot(document.getElementById('root')!).render(
  <ConfigProvider locale={zhCN} theme={{ token: { colorPrimary: '#1677ff' } }}>
    <RouterProvider router={createRouter()} />
  </ConfigProvider>,
);
