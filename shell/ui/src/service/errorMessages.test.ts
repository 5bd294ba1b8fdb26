import { describe, expect, it } from 'vitest';
import { messageText } from './errorMessages';

describe('message text', () => {
  it.each([
    [{ code: 4003, error: 'ip locked' }, '触发策略：IP锁定'],
    [{ code: 5594, error: '' }, '服务获取失败，正在重试'],
    [{ code: 999999, error: 'x' }, 'x'],
    [{ code: 123, error: 'unlisted' }, 'unlisted'],
    [{ code: 123, error: '' }, ''],
  ])('%j reads %j', (resp, text) => {
    expect(messageText(resp)).toBe(text);
  });
});
