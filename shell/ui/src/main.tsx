import '@ant-design/v5-patch-for-react-19';
import ReactDOM from 'react-dom/client';
import { ConfigProvider } from 'antd';
// The ES module itself: the bare 'antd/locale/zh_CN' is a CommonJS file whose
// default import in the built bundle is its module wrapper, not the locale,
// and the library then silently falls back to its English texts.
import zhCN from 'antd/es/locale/zh_CN';
import { RouterProvider } from 'react-router-dom';
import { createRouter } from './routes';
import { FONT_FAMILY, THEME } from './theme';
import './index.css';

// The page's own texts (outside the library's components) take the same stack.
document.documentElement.style.fontFamily = FONT_FAMILY;

// The library labels a dialog's close button "Close" whatever the locale
// says; the label comes from the locale here.
const modal = { closable: { 'aria-label': zhCN.global?.close } };

// No StrictMode: its second mount in development would close the one socket
// that the layout opens once per page.
// Two-character button texts ("登录", "保存") stay as written: no space inserted.
ReactDOM.createRoot(document.getElementById('root')!).render(
  <ConfigProvider locale={zhCN} theme={THEME} button={{ autoInsertSpace: false }} modal={modal}>
    <RouterProvider router={createRouter()} />
  </ConfigProvider>,
);
