import { ArrowLeftOutlined, CloseOutlined, SettingOutlined } from '@ant-design/icons';
import { Dropdown } from 'antd';
import type { MouseEvent } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { ROUTE_META, TITLE_BAR_MENU } from '../routeMeta';
import { startDragging } from '../shell/window';

/**
 * The window has no native frame: this bar is where the user drags it, goes
 * back, reaches the controller settings and ends the program.
 */
export default function TitleBar({ onClose }: { onClose(): void }) {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const meta = ROUTE_META[pathname] ?? {};
  const onDrag = (e: MouseEvent) => {
    if (e.button === 0) void startDragging().catch(() => {});
  };
  return (
    <header className="title-bar" data-testid="title-bar">
      {meta.back && (
        <button className="title-bar-button" aria-label="返回" data-testid="title-back" onClick={() => navigate('/')}>
          <ArrowLeftOutlined />
        </button>
      )}
      <div className="title-bar-drag" onMouseDown={onDrag}>
        {meta.title && <span className="title-bar-text">{meta.title}</span>}
      </div>
      {pathname !== '/login' && (
        <Dropdown
          trigger={['click']}
          menu={{ items: TITLE_BAR_MENU, onClick: ({ key }) => navigate(key) }}
        >
          <button className="title-bar-button title-bar-settings" data-testid="title-settings">
            <SettingOutlined /> 设置
          </button>
        </Dropdown>
      )}
      <button className="title-bar-button" aria-label="关闭" data-testid="title-close" onClick={onClose}>
        <CloseOutlined />
      </button>
    </header>
  );
}
