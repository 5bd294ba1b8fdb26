// The settings pages and the certificate pages in the real shell, with the
// real local service and the reference controller: profile, password,
// one-time codes enrolled from the QR code, about and the update check, the
// certificate, logout. Also the component library's styles as the embedded
// engine computes them.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { X509Certificate } from 'node:crypto';
import { waitFor } from './harness.mjs';
import { deployment, goTo, reachLogin, servicePorts } from './session_fixtures.mjs';
import {
  admin,
  clickText,
  fieldErrors,
  framesOf,
  logIn,
  loggedIn,
  route,
  snapshot,
  textOf,
  typeInto,
  waitMessage,
} from './pages_fixtures.mjs';

const require = createRequire(path.join(process.env.TAVREL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..'), 'shell/ui/package.json'));
const jsQR = require('jsqr');
const OTPAuth = require('otpauth');

let s;
before(async () => {
  s = await loggedIn();
});
after(async () => {
  await s?.stop();
});

const user = async (account) => (await admin(s.ctl, 'GET', '/data')).users.find((u) => u.account === account);
const inputOf = (label) =>
  s.shell.page.evaluate((l) => {
    const item = [...document.querySelectorAll('.ant-form-item')].find((i) => i.querySelector('label')?.textContent === l);
    return item?.querySelector('input')?.value;
  }, label);
// A form field's input carries the field's name as its id.
const inputSelector = (name) => `#${name}`;

test('the profile comes from the controller; a wrong mobile number or address is marked and nothing is sent; a good edit is saved', async () => {
  await goTo(s.shell, '/main/settings');
  await waitFor('the profile', async () => (await inputOf('姓名')) === 'Demo User');
  assert.equal(await inputOf('账号'), 'demo');
  assert.equal(await inputOf('手机号'), '13800000001');
  assert.equal(await inputOf('邮箱地址'), 'demo@example.com');
  snapshot(s.shell, 'settings-personal');

  await typeInto(s.shell, inputSelector('mobile'), '12345');
  await typeInto(s.shell, inputSelector('email'), 'not-an-address');
  await clickText(s.shell, '保存');
  await waitFor('both fields marked', async () => (await fieldErrors(s.shell)).length === 2);
  assert.deepEqual((await fieldErrors(s.shell)).sort(), ['请输入正确的手机号码', '请输入正确的邮箱地址'].sort());
  snapshot(s.shell, 'settings-personal-invalid');

  await typeInto(s.shell, inputSelector('name'), '演示用户');
  await typeInto(s.shell, inputSelector('mobile'), '13900000002');
  await typeInto(s.shell, inputSelector('email'), 'new.name@example.com');
  await clickText(s.shell, '保存');
  await waitMessage(s.shell, '修改成功');
  // One edit reached the controller: the one with valid fields.
  const edits = await framesOf(s.ctl, 'user.edit');
  assert.equal(edits.length, 1);
  const saved = await user('demo');
  assert.deepEqual([saved.name, saved.mobile, saved.email], ['演示用户', '13900000002', 'new.name@example.com']);
});

test('the component library styles reach the embedded engine', async () => {
  const styles = await s.shell.page.evaluate(() => {
    const input = getComputedStyle(document.querySelector('.settings-form input.ant-input'));
    const primary = getComputedStyle(document.querySelector('.settings-form .ant-btn-primary'));
    return {
      border: `${input.borderTopWidth} ${input.borderTopStyle} ${input.borderTopColor}`,
      radius: input.borderTopLeftRadius,
      primary: primary.backgroundColor,
      primaryText: primary.color,
    };
  });
  assert.deepEqual(styles, {
    border: '1px solid rgb(217, 217, 217)',
    radius: '6px',
    primary: 'rgb(22, 119, 255)',
    primaryText: 'rgb(255, 255, 255)',
  });
});

// The QR code as the user's phone reads it: the canvas pixels, with the
// quiet zone the code itself leaves out added around them.
async function readQrCode() {
  const { width, height, pixels, corner } = await s.shell.page.evaluate(() => {
    const c = document.querySelector('[data-testid=otp-enrol] canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height);
    return { width: c.width, height: c.height, pixels: [...d.data], corner: [...d.data.slice(0, 3)] };
  });
  const pad = 16;
  const W = width + 2 * pad;
  const H = height + 2 * pad;
  const framed = new Uint8ClampedArray(W * H * 4).fill(255);
  for (let y = 0; y < height; y++) {
    framed.set(pixels.slice(y * width * 4, (y + 1) * width * 4), ((y + pad) * W + pad) * 4);
  }
  return { width, height, corner, code: jsQR(framed, W, H) };
}

test('one-time codes: enrolled from the QR code with a computed code after a wrong one, then switched off', async () => {
  await goTo(s.shell, '/main/settings/security');
  await waitFor('the offer', () => s.shell.visible('[data-testid=otp-off]'));
  assert.equal(await textOf(s.shell, '.otp-headline'), '您还未开启双因素认证！');
  snapshot(s.shell, 'settings-security-off');
  await clickText(s.shell, '开启OTP');
  await waitFor('the QR code', () => s.shell.visible('[data-testid=otp-enrol] canvas'));
  const qr = await readQrCode();
  // 128 pixels, drawn to the edge (no quiet zone: the finder pattern's dark
  // corner is the first pixel), and the smallest version for this text,
  // which only the lowest error-correction level gives.
  assert.deepEqual([qr.width, qr.height], [128, 128]);
  assert.deepEqual(qr.corner, [0, 0, 0]);
  assert.ok(qr.code, 'the QR code reads');
  const address = qr.code.data;
  assert.match(address, /^otpauth:\/\/totp\/tavrel-demo\?secret=[A-Za-z]{32}&issuer=demo$/);
  assert.equal(qr.code.version, 4);
  snapshot(s.shell, 'settings-security-qr');

  const totp = OTPAuth.URI.parse(address);
  const codeInput = 'input[placeholder="请输入双因素认证授权码"]';
  // A code of no step near now.
  const near = [-1, 0, 1].map((w) => totp.generate({ timestamp: Date.now() + w * 30000 }));
  const wrong = ['000000', '111111', '222222', '333333'].find((c) => !near.includes(c));
  await typeInto(s.shell, codeInput, wrong);
  await clickText(s.shell, '确认');
  await waitFor('the cleared field', async () => (await s.shell.page.evaluate((sel) => document.querySelector(sel)?.value, codeInput)) === '');
  assert.ok(await s.shell.visible('[data-testid=otp-enrol] canvas'), 'the QR code stays');
  assert.equal((await user('demo')).otpSecret, undefined);

  // The local service accepts the current 30-second step only: type the
  // code early in a step.
  await waitFor('an early moment of a step', () => Date.now() % 30000 < 15000, { timeoutMs: 20000 });
  await typeInto(s.shell, codeInput, totp.generate());
  await clickText(s.shell, '确认');
  await waitFor('codes on', () => s.shell.visible('[data-testid=otp-on]'));
  // The controller keeps the secret as sent; letters of either case are the same Base32 digit.
  assert.equal((await user('demo')).otpSecret.toUpperCase(), totp.secret.base32);
  snapshot(s.shell, 'settings-security-on');

  await clickText(s.shell, '关闭OTP');
  await waitFor('codes off', () => s.shell.visible('[data-testid=otp-off]'));
  assert.equal((await user('demo')).otpSecret, undefined);
});

test('about: versions and "检查更新" when the controller says this version is the latest', async () => {
  await goTo(s.shell, '/main/settings/about');
  await waitFor('the release versions', async () => (await textOf(s.shell, '[data-testid=about-page]'))?.includes('SDP版本：3.2.0'));
  const text = await textOf(s.shell, '[data-testid=about-page]');
  assert.ok(text.includes('当前版本：1.3.31'), text);
  assert.ok(text.includes('IAM版本：2.8.1'), text);
  snapshot(s.shell, 'settings-about');
  await clickText(s.shell, '检查更新');
  await waitMessage(s.shell, '当前已是最新版本');
  const checks = await framesOf(s.ctl, 'app.versionCheck');
  assert.equal(checks.at(-1).body.version, '1.3.31');
});

// The card's label and value pairs, and its validity line.
const card = () =>
  s.shell.page.evaluate(() => {
    const c = document.querySelector('[data-testid=certificate-card]');
    if (!c) return null;
    const rows = Object.fromEntries([...c.querySelectorAll('.certificate-card-row')].map((r) => [r.querySelector('dt').textContent, r.querySelector('dd').textContent]));
    return { ...rows, validity: c.querySelector('.certificate-card-validity').textContent };
  });

const caCommonName = () => {
  const pem = JSON.parse(fs.readFileSync(deployment, 'utf8')).caPem;
  const ca = new X509Certificate(pem.slice(0, pem.indexOf('-----END CERTIFICATE-----') + 25));
  return /CN=([^\n,]+)/.exec(ca.subject)[1];
};

function assertCertificate(shown) {
  // What the local service reports about its own client certificate.
  const reply = s.shell
    .logLines()
    .filter((l) => l.includes('resp decode===> ') && l.includes('"CertificateInfo"'))
    .map((l) => JSON.parse(l.slice(l.indexOf('resp decode===> ') + 16)))
    .at(-1).data.data;
  assert.deepEqual(shown, { 序列号: reply.code, 签发者: reply.issuer, 主体名: reply.subject, validity: `有效期:${reply.validity}` });
  assert.match(shown['序列号'], /\S/);
  assert.ok(shown['签发者'].includes(caCommonName()), `${shown['签发者']} names the deployment's authority`);
  assert.match(shown['主体名'], /\S/);
  assert.match(shown.validity, /^有效期:\S/);
}

test('certificate information: serial, issuer, subject and validity of the client certificate', async () => {
  await goTo(s.shell, '/main/settings/certificate');
  const shown = await waitFor('the card', card);
  assertCertificate(shown);
  snapshot(s.shell, 'settings-certificate');
});

test('a password change takes the tunnel down and returns to the start page', async () => {
  await goTo(s.shell, '/main/settings/password');
  await typeInto(s.shell, inputSelector('old'), 'Demo1234');
  await typeInto(s.shell, inputSelector('new'), 'Better5678');
  await typeInto(s.shell, inputSelector('confirmPassword'), 'Better5679');
  await clickText(s.shell, '保存');
  await waitFor('the mismatch', async () => (await fieldErrors(s.shell)).includes('新密码不匹配'));
  snapshot(s.shell, 'settings-password');
  assert.equal((await framesOf(s.ctl, 'user.editPassword')).length, 0);

  // The main page made the tunnel when it opened and once more in its
  // self-heal (the tunnel check cannot answer here): each connect and
  // disconnect begins with a removal. Count once that is over.
  const removals = () => s.vpnCalls().filter((l) => l.startsWith('remove '));
  await waitFor('the self-heal check', () => s.shell.logLines().some((l) => l.includes('res===>')));
  await waitFor('the self-heal connect', () => removals().length >= 3);
  const callsBefore = s.vpnCalls().length;
  await typeInto(s.shell, inputSelector('confirmPassword'), 'Better5678');
  await clickText(s.shell, '保存');
  await waitMessage(s.shell, '修改成功');
  await waitFor('the start page', async () => (await route(s.shell)) === '/');
  assert.equal((await user('demo')).password, 'Better5678');
  const calls = await waitFor('the tunnel removed', () => s.vpnCalls().slice(callsBefore).find((l) => l.startsWith('remove ')));
  assert.equal(calls, `remove ${path.join(s.shell.user.appData, 'tavrel.conf')}`);
});

// Each local service the page connects to answers its version first.
const versionReplies = () => s.shell.logLines().filter((l) => l.includes('resp decode===> {"method":"DllVersion"')).length;
let repliesBeforeLogout;

test('logout ends the local service and returns to the start page', async () => {
  await waitFor('the start page', () => s.shell.visible('[data-testid=start-page]'));
  await reachLogin(s.shell);
  await logIn(s.shell, 'demo', 'Better5678');
  await goTo(s.shell, '/main/settings/logout');
  await waitFor('the account', async () => (await textOf(s.shell, '[data-testid=logout-page] h5')) === 'demo');
  snapshot(s.shell, 'settings-logout');
  const [service] = servicePorts(s.shell);
  assert.ok(service, 'a local service runs');
  repliesBeforeLogout = versionReplies();
  await clickText(s.shell, '退出登录');
  await waitFor('the local service to end', () => !servicePorts(s.shell).some((p) => p.pid === service.pid));
  await waitFor('the start page', async () => (await route(s.shell)) === '/');
  // The local service said goodbye to the controller before it ended.
  const { frames } = await s.ctl.records();
  assert.ok(frames.some((f) => f.type === 7), 'a logout frame reached the controller');
});

test('certificate set-up, outside a session: "生成证书" makes the directory, then "查看证书" shows the card', async () => {
  // After the logout above: the title bar's page, once the page has connected
  // to the local service it started anew.
  await waitFor('the new local service', () => versionReplies() > repliesBeforeLogout);
  await goTo(s.shell, '/settings/certificate');
  await waitFor('the hint', async () => (await textOf(s.shell, '[data-testid=certificate-setup-page]'))?.includes('系统检测到该客户端无初始化证书，请生成证书'));
  snapshot(s.shell, 'certificate-setup');
  await clickText(s.shell, '生成证书');
  await waitFor('the certificate known', async () => (await textOf(s.shell, '[data-testid=certificate-setup-page]'))?.includes('系统检测已生成证书'));
  assert.ok(fs.statSync(path.join(s.shell.user.appData, 'certs')).isDirectory());
  await clickText(s.shell, '查看证书');
  assertCertificate(await waitFor('the card', card));
  snapshot(s.shell, 'certificate-setup-card');
});
