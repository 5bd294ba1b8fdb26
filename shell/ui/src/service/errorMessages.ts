/** The result record of every local-service reply. */
export interface Resp<T = any> {
  code: number;
  error: string;
  data: T;
  systemMsg: string;
}

/** Reply code to the text a user reads. An empty text counts as no row. */
export const ERROR_MESSAGES: Readonly<Record<number, string>> = {
  999999: '',
  0: '成功',
  4001: '认证失效，请重新登录',
  4002: '触发策略：终端准入',
  4003: '触发策略：IP锁定',
  4004: '触发策略：账号锁定',
  4005: '触发策略：终端禁止登录',
  4006: '触发策略：强制修改密码（跳转修改密码界面）',
  4007: '触发策略：二次认证（短信/邮箱获取）',
  4010: '触发策略：App客户端版本需要升级',
  4011: '账号密码错误',
  4500: '非允许时间，禁止登录',
  4501: '触发长时间未登录策略',
  4502: '您的IP不在安全范围内，禁止登录，请联系管理员',
  4503: '您的设备不满足软件准入规则，禁止接入',
  4504: '您的设备有威胁端口开放不满足准入要求',
  4505: '非常用地点，禁止登录',
  4506: '信用分数过低',
  4999: '认证失效，请重新登录',
  5000: 'connect pool is nil',
  5001: '网络超时',
  5500: '请联系管理员配置您的邮箱地址',
  5501: '请联系管理员配置您的联系电话',
  5502: '请联系管理员开启二次验证短信验证',
  5503: '请联系管理员开启二次验证电子邮箱验证',
  5504: '请联系管理员配置二次验证电子邮箱配置参数',
  5505: '请联系管理员配置二次验证短信验证配置参数',
  5506: '验证码过期',
  5507: '验证码错误',
  5508: '验证码错误',
  5594: '服务获取失败，正在重试',
  5595: '当前网关被禁用，请联系管理员开启后使用',
  5596: '请设置网关',
  5597: '获取设备信息失败',
  5598: '内部服务错误，请联系管理员',
  5599: '网络超时',
};

/** The table's text for a code, or undefined when the table has no (non-empty) row. */
export function tableText(code: number): string | undefined {
  const text = Object.prototype.hasOwnProperty.call(ERROR_MESSAGES, code) ? ERROR_MESSAGES[code] : '';
  return text ? text : undefined;
}

/** What a user reads for a reply: the table's text for its code, else the reply's own error. */
export function messageText(resp: Pick<Resp, 'code' | 'error'>): string {
  return tableText(resp.code) ?? resp.error ?? '';
}
