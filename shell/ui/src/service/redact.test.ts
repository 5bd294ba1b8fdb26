import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { redactReply, redactRequest } from './redact';
import { connected, settle, testClient } from './testClient';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const PASSWORD = 'Pa55-word-XYZ';
const CODE = '918273';
const ENROLMENT = 'otpauth://totp/tavrel-alice?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=alice';
const PRIVATE_KEY = 'cHJpdmF0ZS1rZXktb2YtdGhlLXR1bm5lbC0xMjM0NTY=';

describe('debug lines', () => {
  it.each([
    ['login', { method: 1, code: CODE, account: 'alice', password: PASSWORD, rememberPassword: true }],
    ['password change', { old: PASSWORD, new: PASSWORD + '1', confirmPassword: PASSWORD + '1' }],
    ['second factor', { code: CODE }],
  ])('a %s request keeps its other fields and hides the secrets', (_, body) => {
    const line = redactRequest({ method: 'M', reqId: 'r', body: JSON.stringify(body) });
    expect(line).not.toContain(PASSWORD);
    expect(line).not.toContain(CODE);
    const shown = JSON.parse(JSON.parse(line).body);
    expect(Object.keys(shown)).toEqual(Object.keys(body));
    if ('account' in body) expect(shown.account).toBe('alice');
  });

  it('a body that is not JSON is hidden whole', () => {
    expect(redactRequest({ method: 'M', reqId: 'r', body: `password=${PASSWORD}` })).not.toContain(PASSWORD);
  });

  it('replies: the enrolment address and the tunnel secrets are hidden, others stay', () => {
    const otp = redactReply({ reqId: 'r', method: 'EnableUserOTP', data: { code: 0, error: '', data: ENROLMENT, systemMsg: '' } });
    expect(otp).not.toContain('JBSWY3DP');
    const config = redactReply({
      reqId: 'r',
      method: 'ServerConfig',
      data: { code: 0, error: '', data: { config: `PrivateKey = ${PRIVATE_KEY}`, v2rayCfg: '{"id":"uuid-secret"}', endPoint: 'Endpoint = 1.2.3.4:443' }, systemMsg: '' },
    });
    expect(config).not.toContain(PRIVATE_KEY);
    expect(config).not.toContain('uuid-secret');
    expect(config).toContain('Endpoint = 1.2.3.4:443');
    const info = redactReply({ reqId: 'r', method: 'UserInfo', data: { code: 0, error: '', data: { account: 'alice' }, systemMsg: '' } });
    expect(JSON.parse(info).data.data).toEqual({ account: 'alice' });
  });

  it('no line the client writes carries a password, a code or the enrolment secret', async () => {
    const t = testClient();
    const socket = await connected(t);
    const calls = [
      t.client.login({ method: 1, code: CODE, account: 'alice', password: PASSWORD, rememberPassword: false }),
      t.client.checkCode(CODE),
      t.client.openOtp(CODE),
      t.client.changePassword({ old: PASSWORD, new: PASSWORD, confirmPassword: PASSWORD }),
      t.client.getOtpQRCode(),
    ];
    await settle();
    for (const req of socket.sent.slice(-5)) socket.reply(req, { data: req.method === 'EnableUserOTP' ? ENROLMENT : null });
    await Promise.all(calls);
    expect(t.lines.some((l) => l.startsWith('req===> ') && l.includes('UserLoginV2'))).toBe(true);
    expect(t.lines.filter((l) => l.startsWith('resp decode===> '))).toHaveLength(6);
    for (const line of t.lines) {
      expect(line).not.toContain(PASSWORD);
      expect(line).not.toContain(CODE);
      expect(line).not.toContain('JBSWY3DP');
    }
  });
});
