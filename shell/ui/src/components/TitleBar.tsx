import { CloseOutlined, MinusOutlined } from '@ant-design/icons';
import logo from '../assets/logo.png';

// The window has no native frame: this bar is where the user drags it and
// finds its buttons.
export default function TitleBar() {
  const onMouseDown = (e: React.MouseEvent) => {
    if (e.button === 0 && (e.target as HTMLElement).closest('button') === null) {
      void window.tavrel?.window.startDragging();
    }
  };
  return (
    <header className="title-bar" data-testid="title-bar" onMouseDown={onMouseDown}>
      <img className="title-bar-logo" src={logo} alt="" />
      <span className="title-bar-text">Tavrel客户端</span>
      <span className="title-bar-spacer" />
      <button className="title-bar-button" aria-label="最小化" onClick={() => void window.tavrel?.window.minimize()}>
        <MinusOutlined />
      </button>
      <button className="title-bar-button" aria-label="关闭" onClick={() => void window.tavrel?.window.hide()}>
        <CloseOutlined />
      </button>
    </header>
  );
}
