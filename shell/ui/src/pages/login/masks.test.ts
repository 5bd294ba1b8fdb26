import { describe, expect, it } from 'vitest';
import { maskEmail, maskMobile, resendText } from './masks';

describe('maskMobile', () => {
  it.each([
    ['13800000001', '138***00001'],
    ['15912345678', '159***45678'],
    ['123', '123***'],
    ['', '***'],
  ])('%s shows as %s', (mobile, shown) => {
    expect(maskMobile(mobile)).toBe(shown);
  });
});

describe('maskEmail', () => {
  it.each([
    ['demo@example.com', 'dem***@example.com'],
    ['mail@example.com', 'mai***@example.com'],
    // The part from the first "@" stays whole, even when the name is short.
    ['ab@x.cn', 'ab@***@x.cn'],
    ['a@b@c.cn', 'a@b***@b@c.cn'],
    ['no-at-sign', 'no-***'],
  ])('%s shows as %s', (email, shown) => {
    expect(maskEmail(email)).toBe(shown);
  });
});

describe('resendText', () => {
  it.each([
    [60, '重发(60S)'],
    [59, '重发(59S)'],
    [1, '重发(1S)'],
    [0, '重发'],
  ])('%i seconds left reads %s', (seconds, text) => {
    expect(resendText(seconds)).toBe(text);
  });
});
