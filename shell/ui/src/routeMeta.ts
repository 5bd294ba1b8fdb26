/** What the title bar shows per route: a back arrow to "/" and a title. */
export const ROUTE_META: Readonly<Record<string, { back?: boolean; title?: string }>> = {
  '/login': { back: true },
  '/settings/controller': { back: true, title: '控制器配置' },
  '/settings/certificate': { back: true, title: '证书管理' },
};

/** The title bar's "设置" drop-down. */
export const TITLE_BAR_MENU = [{ key: '/settings/controller', label: '控制器设置' }];
