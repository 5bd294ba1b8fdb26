import { StarFilled, StarOutlined } from '@ant-design/icons';
import { Tag, Typography } from 'antd';
import { useState } from 'react';
import type { Application } from '../requests';
import { DEFAULT_APP_PICTURE } from './pictures';

// The application's own logo replaces the built-in picture only once it has
// loaded, so a slow or broken address never shows an empty box.
function AppLogo({ src }: { src?: string }) {
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  const own = src && !failed;
  return (
    <span className="app-cell-logo">
      {(!own || !loaded) && <img src={DEFAULT_APP_PICTURE} width={40} height={40} alt="" />}
      {own && (
        <img
          src={src}
          width={40}
          height={40}
          alt=""
          style={loaded ? undefined : { display: 'none' }}
          onLoad={() => setLoaded(true)}
          onError={() => setFailed(true)}
        />
      )}
    </span>
  );
}

export default function AppCell({
  app,
  onOpen,
  onLike,
}: {
  app: Application;
  onOpen(app: Application): void;
  onLike(app: Application): void;
}) {
  return (
    <div className="app-cell" data-testid="app-cell" data-app-id={app.id} data-app-name={app.name} onClick={() => onOpen(app)}>
      <AppLogo src={app.logo} />
      <div className="app-cell-body">
        <Typography.Text className="app-cell-name" ellipsis={{ tooltip: app.name }}>
          {app.name}
        </Typography.Text>
        <div className="app-cell-tags">
          {(app.tags ?? []).map((t) => (
            <Tag key={t} color="blue" bordered={false}>
              {t}
            </Tag>
          ))}
        </div>
      </div>
      <span
        className="app-cell-star"
        role="button"
        aria-label={app.isLike ? '取消收藏' : '收藏'}
        data-like={app.isLike ? 'true' : 'false'}
        onClick={(e) => {
          // The star only marks; it never opens the application.
          e.stopPropagation();
          onLike(app);
        }}
      >
        {app.isLike ? <StarFilled style={{ color: '#fadb14' }} /> : <StarOutlined style={{ color: '#ddd' }} />}
      </span>
    </div>
  );
}
