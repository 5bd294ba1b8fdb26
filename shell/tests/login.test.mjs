// The login page in the real shell with the real local service and the
// reference controller: every way in that the controller offers, the second
// factor, the forced password change and the forced upgrade. Runs inside a
// network namespace of its own, since a login that succeeds reaches the main
// layout and its tunnel check.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { newUser, screenshot, waitFor } from './harness.mjs';
import { addLanAddress, inNamespaces } from './netns_fixtures.mjs';
import { seedControllers, startController, startSessionShell } from './session_fixtures.mjs';
import {
  admin,
  backToLogin,
  click,
  editData,
  filesHolding,
  fill,
  loginThroughForm,
  messages,
  reachLogin,
  route,
  startSecretService,
  text,
  totp,
  value,
  waitMessage,
  waitText,
} from './login_fixtures.mjs';
import { explained } from './login_fixtures.mjs';

const env = await inNamespaces(import.meta.filename, ['c'], async ([c]) => addLanAddress(c));

if (env) {
  // The demo organisation's accounts share this demo password.
  const DEMO_PASSWORD = 'Demo1234';
  let ctl;
  let shell;

  before(async () => {
    ctl = await startController();
    shell = await startSessionShell();
    await seedControllers(shell, [ctl.url]);
    await explained(shell, () => reachLogin(shell));
  });

  after(async () => {
    await shell?.stop();
    await ctl?.stop();
  });

  // What a user sees, when TAVREL_SCREENSHOTS names a folder for it.
  const shot = (name) => {
    if (process.env.TAVREL_SCREENSHOTS) screenshot(shell.display.display, path.join(process.env.TAVREL_SCREENSHOTS, `${name}.png`));
  };

  test('password and LDAP logins reach /main, and each method restores its own account', async () => {
    await waitText(shell, '[data-testid=login-title]', '账号登录');
    await shot('login-password');
    await loginThroughForm(shell, 'demo', DEMO_PASSWORD);
    await waitFor('the main layout', () => shell.visible('[data-testid=main-header]'));

    await backToLogin(shell);
    await click(shell, '[data-testid=login-switch]');
    await waitText(shell, '[data-testid=login-title]', 'LDAP账号登录');
    // Nothing saved for LDAP yet: an empty form.
    await waitFor('an empty LDAP form', async () => (await value(shell, '[data-testid=login-account]')) === '');
    await shot('login-ldap');
    await loginThroughForm(shell, 'ldap', DEMO_PASSWORD);

    await backToLogin(shell);
    // The page opens on the password method with its own saved account.
    await waitFor('the password method account', async () => (await value(shell, '[data-testid=login-account]')) === 'demo');
    await click(shell, '[data-testid=login-switch]');
    await waitFor('the LDAP account', async () => (await value(shell, '[data-testid=login-account]')) === 'ldap');
    await click(shell, '[data-testid=login-switch]');
    await waitFor('the password account again', async () => (await value(shell, '[data-testid=login-account]')) === 'demo');
  });

  test('the one-time code field shows only for an account that has codes, and the code logs in', async () => {
    await fill(shell, '[data-testid=login-account]', 'otp');
    await waitFor('the code field', () => shell.visible('[data-testid=login-code]'));
    await shot('login-otp');
    await fill(shell, '[data-testid=login-account]', 'demo');
    await waitFor('the code field to go', async () => !(await shell.visible('[data-testid=login-code]')));
    await fill(shell, '[data-testid=login-account]', 'otp');
    await waitFor('the code field', () => shell.visible('[data-testid=login-code]'));
    await fill(shell, '[data-testid=login-password]', DEMO_PASSWORD);
    await fill(shell, '[data-testid=login-code]', totp('JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP'));
    await click(shell, '[data-testid=login-submit]');
    await waitFor('/main', async () => (await route(shell)) === '/main');
    await backToLogin(shell);
  });

  test('a refusal shows its own text: a banned account, LDAP for an account without it, a wrong LDAP password', async () => {
    const refusals = [
      { method: 'password', account: 'banned', password: DEMO_PASSWORD, shows: 'this account is baned,please contact the administrator.' },
      { method: 'LDAP', account: 'demo', password: DEMO_PASSWORD, shows: '当前用户不属于LDAP或AD账号源，无法使用' },
      { method: 'LDAP', account: 'ldap', password: `${DEMO_PASSWORD}x`, shows: 'LDAP认证失败: 账户或密码错误' },
    ];
    for (const r of refusals) {
      const title = r.method === 'LDAP' ? 'LDAP账号登录' : '账号登录';
      if ((await text(shell, '[data-testid=login-title]')) !== title) await click(shell, '[data-testid=login-switch]');
      await waitText(shell, '[data-testid=login-title]', title);
      // Each try starts with no message on screen (earlier pages leave theirs
      // for a few seconds), so the one that shows is this refusal's alone.
      await waitFor('no message on screen', async () => (await messages(shell, 'error')).length === 0);
      await loginThroughForm(shell, r.account, r.password, { to: null });
      await waitMessage(shell, 'error', r.shows);
      assert.deepEqual(await messages(shell, 'error'), [r.shows], r.account);
      assert.equal(await route(shell), '/login');
      await shot(`login-refused-${r.account}`);
    }
    await click(shell, '[data-testid=login-switch]');
    await waitText(shell, '[data-testid=login-title]', '账号登录');
  });

  test('SMS through the choice view: masks, countdown, a wrong code clears the input, the right one reaches /main', async () => {
    await loginThroughForm(shell, 'sms', DEMO_PASSWORD, { to: null });
    await waitFor('the choice view', () => shell.visible('[data-testid=factor-choice]'));
    assert.equal(await text(shell, '.ant-modal-title'), '二次认证-选择登录方式');
    assert.equal(await text(shell, '[data-testid=factor-sms]'), '选择短信验证码平台将向您的手机号138***00002发送验证码');
    assert.equal(await text(shell, '[data-testid=factor-mail]'), '选择邮箱验证码当前账户未绑定邮箱，无法使用邮件验证码认证');
    await shot('factor-choice');
    // The e-mail box has no address: "下一步" does nothing.
    await click(shell, '[data-testid=factor-mail]');
    await click(shell, '[data-testid=factor-next]');
    assert.equal(await shell.visible('[data-testid=factor-choice]'), true);
    await click(shell, '[data-testid=factor-sms]');
    await click(shell, '[data-testid=factor-next]');
    await waitFor('the SMS channel view', () => shell.visible('[data-testid=factor-channel]'));
    assert.equal(await text(shell, '.ant-modal-title'), '二次认证-手机验证码');
    assert.equal(await text(shell, '[data-testid=factor-sent-to]'), '138***00002');
    await waitText(shell, '[data-testid=factor-resend]', '重发(59S)');
    assert.equal(await shell.page.evaluate(() => document.querySelector('[data-testid=factor-resend]').disabled), true);
    await shot('factor-sms');

    const code = await waitFor('the code sent', async () => (await admin(ctl, 'GET', '/codes')).sms);
    const wrong = code === '000000' ? '000001' : '000000';
    await fill(shell, '[data-testid=factor-code]', wrong);
    await click(shell, '[data-testid=factor-confirm]');
    await waitMessage(shell, 'error', '验证码');
    assert.equal(await value(shell, '[data-testid=factor-code]'), '');
    assert.equal(await route(shell), '/login');
    await fill(shell, '[data-testid=factor-code]', code);
    await click(shell, '[data-testid=factor-confirm]');
    await waitFor('/main', async () => (await route(shell)) === '/main');
    await backToLogin(shell);
  });

  test('e-mail alone opens its channel at once with the masked address', async () => {
    await editData(ctl, (d) => (d.doubleAuth.sms = false));
    try {
      await loginThroughForm(shell, 'mail', DEMO_PASSWORD, { to: null });
      await waitFor('the e-mail channel view', () => shell.visible('[data-testid=factor-channel]'));
      assert.equal(await text(shell, '.ant-modal-title'), '二次认证-邮箱验证码');
      assert.equal(await text(shell, '[data-testid=factor-sent-to]'), 'mai***@example.com');
      await waitText(shell, '[data-testid=factor-resend]', /^重发\(\d+S\)$/);
      await shot('factor-mail');
      const code = await waitFor('the code sent', async () => (await admin(ctl, 'GET', '/codes')).mail);
      await fill(shell, '[data-testid=factor-code]', code);
      await click(shell, '[data-testid=factor-confirm]');
      await waitFor('/main', async () => (await route(shell)) === '/main');
    } finally {
      await editData(ctl, (d) => (d.doubleAuth.sms = true));
    }
    await backToLogin(shell);
  });

  test('a forced password change, then a fresh login with the new password', async () => {
    const fresh = `Nw${Date.now() % 100000}Xy`;
    await loginThroughForm(shell, 'change', DEMO_PASSWORD, { to: null });
    await waitFor('the password dialog', () => shell.visible('[data-testid=change-password-form]'));
    assert.equal(await text(shell, '.ant-modal-title'), '首次改密/密码过期');
    await fill(shell, '[data-testid=password-old]', DEMO_PASSWORD);
    await fill(shell, '[data-testid=password-new]', fresh);
    await fill(shell, '[data-testid=password-confirm]', `${fresh}!`);
    await waitText(shell, '.ant-form-item-explain-error', '新密码不匹配');
    await shot('password-change');
    await fill(shell, '[data-testid=password-confirm]', fresh);
    await click(shell, '[data-testid=password-save]');
    await waitMessage(shell, 'success', '修改成功');
    await waitFor('the dialog to close', async () => !(await shell.visible('[data-testid=change-password-form]')));
    assert.equal(await route(shell), '/login');
    await loginThroughForm(shell, 'change', fresh);
    await backToLogin(shell);
  });

  test('a forced upgrade shows the update dialog with "暂不更新" disabled, and a plain link runs nothing', async () => {
    await editData(ctl, (d) => {
      d.clientVersion.appVersion = '99.0.0';
      d.clientVersion.desc = '第一行\n第二行';
      d.clientVersion.link = 'http://127.0.0.1/setup.exe';
    });
    await loginThroughForm(shell, 'oldclient', DEMO_PASSWORD, { to: null });
    await waitFor('the update dialog', () => shell.visible('[data-testid=update-dialog]'));
    assert.match(await text(shell, '[data-testid=update-dialog]'), /客户端发现新版本版本号：99\.0\.0更新描述第一行\s*第二行/);
    assert.equal(await shell.page.evaluate(() => document.querySelector('[data-testid=update-later]').disabled), true);
    await shot('update-forced');
    await click(shell, '[data-testid=update-now]');
    await waitMessage(shell, 'error', '更新地址不是https地址，已取消升级');
    // Nothing was fetched or started: the shell goes on with the dialog open.
    assert.equal(shell.process.exitCode, null);
    assert.equal(await shell.visible('[data-testid=update-dialog]'), true);
  });

  test('a remembered password comes back from the Secret Service after a restart, and is in no file nor in local storage', async (t) => {
    const user = newUser();
    const secrets = await startSecretService(user);
    const password = `Rm${randomBytes(9).toString('base64url')}7`;
    await editData(ctl, (d) => (d.users.find((u) => u.account === 'demo').password = password));
    let first;
    let second;
    try {
      first = await startSessionShell({ user, env: secrets.env });
      if (!(await first.bridge((b) => typeof b.secrets?.set === 'function'))) {
        t.skip('this shell has no bridge to a protected credential store');
        return;
      }
      await seedControllers(first, [ctl.url]);
      await reachLogin(first);
      await loginThroughForm(first, 'demo', password, { remember: true });
      const stored = await first.page.evaluate(() => JSON.stringify({ ...localStorage }));
      assert.equal(stored.includes(password), false);
      await first.stop({ keepUser: true });
      first = undefined;

      second = await startSessionShell({ user, env: secrets.env });
      await reachLogin(second);
      await waitFor('the remembered password', async () => (await value(second, '[data-testid=login-password]')) === password);
      assert.equal(await value(second, '[data-testid=login-account]'), 'demo');
      assert.equal(await second.page.evaluate(() => document.querySelector('[data-testid=login-remember]').checked), true);
      const stored2 = await second.page.evaluate(() => JSON.stringify({ ...localStorage }));
      assert.equal(stored2.includes(password), false);
      await second.stop({ keepUser: true });
      second = undefined;
      assert.deepEqual(await filesHolding(user.root, password), []);
    } finally {
      await first?.stop();
      await second?.stop();
      await secrets.stop();
      await editData(ctl, (d) => (d.users.find((u) => u.account === 'demo').password = DEMO_PASSWORD));
      fs.rmSync(user.root, { recursive: true, force: true });
    }
  });
}
