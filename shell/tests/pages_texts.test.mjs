// What a user reads in the real shell, with the real local service and the
// reference controller: every page walked in turn (start page, controller
// settings and its dialog, login forms submitted empty, the one-time-code
// field, both password forms, the main pages, the settings pages, the
// certificate pages, the update dialog). None of the component library's
// English texts may show anywhere, its own texts (empty table, dialog
// buttons, form checks) read in Chinese, button texts read as written, and
// Latin letters are drawn in no serif face.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { waitFor } from './harness.mjs';
import { goTo, reachLogin, startController, startSessionShell } from './session_fixtures.mjs';
import { admin, clickText, fakeBrowser, fieldErrors, logIn, pagesData, route, snapshot, typeInto } from './pages_fixtures.mjs';

const sourceDir = process.env.TAVREL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
const require = createRequire(path.join(sourceDir, 'shell/ui/package.json'));

/**
 * The library's English texts, read from its own en_US locale: every text of
 * the locale, templates cut at their placeholders ("Please enter ${label}"
 * gives "Please enter"), leaving out locale names and date formats, which
 * are no words a user reads.
 */
function libraryEnglishTexts() {
  const locale = require('antd/lib/locale/en_US').default;
  const out = new Set();
  const walk = (v) => {
    if (typeof v === 'string') {
      for (const part of v.split(/\$\{[^}]*\}/)) {
        const t = part.trim();
        if (!/[A-Za-z]{2,}/.test(t)) continue;
        if (t === locale.locale || /^[a-z]{2}$/.test(t)) continue;
        if (/^[YMDHhmsAa/:\s-]+$/.test(t)) continue;
        out.add(t);
      }
    } else if (v && typeof v === 'object') {
      Object.values(v).forEach(walk);
    }
  };
  walk(locale);
  return [...out];
}

const ENGLISH = libraryEnglishTexts();

/**
 * The library's English texts the page shows now: in the rendered text and
 * in the placeholder, title and label attributes of shown elements (icons
 * carry their own names as labels, which no user reads as text). A text
 * counts where it stands as words of its own, letters matched as written.
 */
function englishShown(shell) {
  return shell.page.evaluate((texts) => {
    const units = [document.body.innerText];
    for (const e of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
      if (e.getClientRects().length === 0 || e.getAttribute('role') === 'img') continue;
      for (const a of ['placeholder', 'title', 'aria-label']) {
        const v = e.getAttribute(a);
        if (v) units.push(v);
      }
    }
    const escape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const found = [];
    for (const t of texts) {
      const re = new RegExp(`(^|[^A-Za-z])${escape(t)}([^A-Za-z]|$)`);
      if (units.some((u) => re.test(u))) found.push(t);
    }
    return found;
  }, ENGLISH);
}

async function assertNoEnglish(shell, where) {
  const found = await englishShown(shell);
  assert.deepEqual(found, [], `the library's English on ${where}`);
}

/** The texts of the shown buttons in the open dialog's footer. */
const footerButtons = (shell) =>
  shell.page.evaluate(() =>
    [...document.querySelectorAll('.ant-modal-wrap .ant-modal-footer button')]
      .filter((b) => b.getClientRects().length > 0)
      .map((b) => b.textContent),
  );

/** The exact text of the first shown button holding `text` once blanks are dropped. */
const buttonText = (shell, text) =>
  shell.page.evaluate(
    (t) =>
      [...document.querySelectorAll('button')].find((b) => b.getClientRects().length > 0 && b.textContent.replace(/\s+/g, '') === t)
        ?.textContent ?? null,
    text,
  );

// Latin letters and digits, as in "Tavrel" and "V1.3.31".
const LATIN = 'Tavrel V1.3.31 abcdefghijklmnopqrstuvwxyz';

/**
 * The font faces the engine draws with (the platform's own answer, not the
 * style sheet's wish): the element's text as shown, Latin letters in the
 * element's own font stack, and Latin letters in the generic serif and
 * sans-serif families.
 */
async function facesOf(shell, selector) {
  const cdp = await shell.page.context().newCDPSession(shell.page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    // A node inserted a moment ago has no faces until the engine has laid
    // it out: ask for a layout and look again until it has.
    const faces = async (sel) => {
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: sel });
      assert.ok(nodeId, `${sel} is on the page`);
      return waitFor(`the faces of ${sel}`, async () => {
        await shell.page.evaluate(() => document.body.getBoundingClientRect());
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
        return fonts.length > 0 ? fonts.map((f) => f.familyName) : null;
      }, { timeoutMs: 20000 });
    };
    const text = await shell.page.evaluate(
      ([sel, latin]) => {
        const e = document.querySelector(sel);
        const probes = { own: getComputedStyle(e).fontFamily, serif: 'serif', sans: 'sans-serif' };
        for (const [name, family] of Object.entries(probes)) {
          const probe = document.createElement('span');
          probe.dataset.fontProbe = name;
          probe.style.fontFamily = family;
          probe.textContent = latin;
          e.parentElement.appendChild(probe);
        }
        return e.textContent;
      },
      [selector, LATIN],
    );
    try {
      return {
        text,
        shown: await faces(selector),
        own: await faces('[data-font-probe=own]'),
        serif: await faces('[data-font-probe=serif]'),
        sans: await faces('[data-font-probe=sans]'),
      };
    } finally {
      await shell.page.evaluate(() => document.querySelectorAll('[data-font-probe]').forEach((p) => p.remove()));
    }
  } finally {
    await cdp.detach();
  }
}

/** Neither the element's text nor Latin letters in its font stack are drawn in a serif face. */
async function assertSans(shell, selector, want) {
  const f = await facesOf(shell, selector);
  assert.match(f.text, want);
  // The probes show that a serif face exists here to be wrongly chosen.
  const serifOnly = f.serif.filter((x) => !f.sans.includes(x));
  assert.ok(serifOnly.length > 0, `a serif face distinct from the sans-serif one (${JSON.stringify(f)})`);
  for (const used of [f.shown, f.own]) {
    assert.deepEqual(used.filter((x) => serifOnly.includes(x)), [], `${selector} "${f.text}": ${JSON.stringify(f)}`);
  }
}

/** Waits until the form checks shown are exactly `want`, in page order. */
async function waitErrors(shell, want) {
  let last;
  try {
    await waitFor(`the checks ${want.join(', ')}`, async () => {
      last = await fieldErrors(shell);
      return JSON.stringify(last) === JSON.stringify(want);
    }, { timeoutMs: 20000 });
  } catch (e) {
    assert.deepEqual(last, want, e.message);
  }
}

let dir;
let ctl;
let shell;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-texts-'));
  const browser = fakeBrowser(dir);
  ctl = await startController({ data: pagesData(dir).file });
  // Stand-ins for the tunnel helpers: these pages are not about the tunnel.
  shell = await startSessionShell({ env: { PATH: browser.path }, helpers: { vpn: '#!/bin/sh\nexit 0\n', v2ray: '#!/bin/sh\nexit 0\n' } });
});
after(async () => {
  await shell?.stop();
  await ctl?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test("the English texts come from the library's own locale", () => {
  for (const t of ['No data', 'Cancel', 'OK', 'Please enter', 'Copy', 'Search here', 'items', 'Expand']) assert.ok(ENGLISH.includes(t), t);
});

test('start page and controller settings: empty table, dialog buttons and its check in Chinese', async () => {
  await waitFor('the start page', () => shell.visible('[data-testid=start-page]'));
  await assertNoEnglish(shell, 'the start page');
  await assertSans(shell, '[data-testid=start-page] h3', /^Tavrel客户端$/);

  await goTo(shell, '/settings/controller');
  await waitFor('the empty table', async () => (await shell.page.evaluate(() => document.querySelector('.controller-page .ant-table-placeholder')?.innerText.trim())) === '暂无数据');
  await assertNoEnglish(shell, 'the controller list');
  snapshot(shell, 'texts-controller-empty');

  await clickText(shell, '添加控制器');
  await waitFor('the dialog', () => shell.visible('[data-testid=controller-url]'));
  assert.deepEqual(await footerButtons(shell), ['取消', '确定']);
  await clickText(shell, '确定', '.ant-modal-footer button');
  await waitErrors(shell, ['请输入正确的控制器']);
  await assertNoEnglish(shell, 'the add-controller dialog');
  snapshot(shell, 'texts-controller-dialog');
  await typeInto(shell, '[data-testid=controller-url]', ctl.url);
  await clickText(shell, '确定', '.ant-modal-footer button');
  await waitFor('the entry listed', async () => (await shell.page.evaluate(() => document.querySelector('.controller-page tbody')?.innerText ?? '')).includes(ctl.url));

  await goTo(shell, '/');
  await waitFor('the start page', () => shell.visible('[data-testid=start-page]'));
  await reachLogin(shell);
});

test('login page: "登录" as written, empty forms and the one-time-code field checked in Chinese, Latin letters in a sans-serif face', async () => {
  await waitFor('the login form', () => shell.visible('[data-testid=login-submit]'));
  assert.equal(await shell.page.evaluate(() => document.querySelector('[data-testid=login-submit]').textContent), '登录');
  await shell.page.evaluate(() => document.querySelector('[data-testid=login-submit]').click());
  await waitErrors(shell, ['请输入账号', '请输入密码']);
  await assertNoEnglish(shell, 'the empty login form');
  await assertSans(shell, '[data-testid=login-version]', /^V\d+\.\d+\.\d+$/);

  // The demo account "otp" has one-time codes: the form asks for one.
  await typeInto(shell, '[data-testid=login-account]', 'otp');
  await waitFor('the code field', () => shell.visible('[data-testid=login-code]'));
  await typeInto(shell, '[data-testid=login-password]', 'Demo1234');
  await shell.page.evaluate(() => document.querySelector('[data-testid=login-submit]').click());
  await waitErrors(shell, ['请输入双因素随机码']);
  await assertNoEnglish(shell, 'the one-time-code field');
  snapshot(shell, 'texts-login-otp');
});

test('the forced password change: "保存" as written, its empty form checked in Chinese', async () => {
  await typeInto(shell, '[data-testid=login-account]', 'change');
  await waitFor('no code field', async () => !(await shell.visible('[data-testid=login-code]')));
  await typeInto(shell, '[data-testid=login-password]', 'Demo1234');
  await shell.page.evaluate(() => document.querySelector('[data-testid=login-submit]').click());
  await waitFor('the password dialog', () => shell.visible('[data-testid=change-password-form]'));
  assert.equal(await shell.page.evaluate(() => document.querySelector('[data-testid=password-save]').textContent), '保存');
  await shell.page.evaluate(() => document.querySelector('[data-testid=password-save]').click());
  await waitErrors(shell, ['请输入Tavrel系统初始密码', '请输入设置新密码', '请输入确认新密码']);
  await assertNoEnglish(shell, 'the forced password change');
  snapshot(shell, 'texts-password-forced');

  // Back to the start page and on to a fresh login page, as a user would.
  await goTo(shell, '/');
  await waitFor('the start page', () => shell.visible('[data-testid=start-page]'));
  await reachLogin(shell);
});

test('the main pages: applications, gateways; the header and the tunnel status in a sans-serif face', async () => {
  await logIn(shell, 'demo', 'Demo1234');
  await waitFor('the applications', () => shell.visible('[data-testid=app-cell]'));
  await assertNoEnglish(shell, 'the applications page');
  await assertSans(shell, '.main-title', /^Tavrel客户端$/);
  await assertSans(shell, '[data-testid=tunnel-status-text]', /\S/);
  snapshot(shell, 'texts-applications');

  await goTo(shell, '/main/gateway');
  await waitFor('the gateway rows', async () => (await shell.page.evaluate(() => document.querySelectorAll('.gateway-page tbody tr.ant-table-row').length)) > 0);
  assert.equal(await buttonText(shell, '连接'), '连接');
  const copyLabels = await shell.page.evaluate(() => [...document.querySelectorAll('.gateway-page .ant-typography-copy')].map((b) => b.getAttribute('aria-label')));
  assert.ok(copyLabels.length > 0 && copyLabels.every((l) => l === '复制'), JSON.stringify(copyLabels));
  await assertNoEnglish(shell, 'the gateway page');
  snapshot(shell, 'texts-gateways');
});

test('the settings pages: profile, password, one-time codes, certificate, about, and the update dialog', async () => {
  await goTo(shell, '/main/settings');
  await waitFor('the profile', () => shell.visible('[data-testid=personal-info-page] input'));
  assert.equal(await buttonText(shell, '保存'), '保存');
  await assertNoEnglish(shell, 'the profile page');

  await goTo(shell, '/main/settings/password');
  await waitFor('the password page', () => shell.visible('[data-testid=change-password-page] input'));
  await clickText(shell, '保存');
  await waitErrors(shell, ['请输入Tavrel原密码', '请输入设置新密码', '请输入确认新密码']);
  await assertNoEnglish(shell, 'the password page');
  snapshot(shell, 'texts-password-page');

  await goTo(shell, '/main/settings/security');
  await waitFor('the offer', () => shell.visible('[data-testid=otp-off]'));
  await clickText(shell, '开启OTP');
  await waitFor('the enrolment form', () => shell.visible('[data-testid=otp-enrol] input'));
  assert.equal(await buttonText(shell, '确认'), '确认');
  await clickText(shell, '确认');
  await waitErrors(shell, ['请输入TOTP']);
  await assertNoEnglish(shell, 'the one-time-code enrolment');
  snapshot(shell, 'texts-otp-enrol');

  await goTo(shell, '/main/settings/certificate');
  await waitFor('the certificate card', () => shell.visible('[data-testid=certificate-card]'));
  await assertNoEnglish(shell, 'the certificate page');

  await goTo(shell, '/main/settings/logout');
  await waitFor('the logout page', () => shell.visible('[data-testid=logout-page]'));
  await assertNoEnglish(shell, 'the logout page');

  const data = await admin(ctl, 'GET', '/data');
  data.clientVersion = { ...data.clientVersion, appVersion: '99.0.0', desc: '修复若干问题', link: 'https://127.0.0.1/setup.exe' };
  await admin(ctl, 'POST', '/data', data);
  await goTo(shell, '/main/settings/about');
  await waitFor('the about page', () => shell.visible('[data-testid=about-page]'));
  await assertNoEnglish(shell, 'the about page');
  await clickText(shell, '检查更新');
  await waitFor('the update dialog', () => shell.visible('[data-testid=update-dialog]'));
  await assertNoEnglish(shell, 'the update dialog');
  snapshot(shell, 'texts-update');
  await clickText(shell, '暂不更新');
  await waitFor('the update dialog to close', async () => !(await shell.visible('[data-testid=update-dialog]')));

  await goTo(shell, '/settings/certificate');
  await waitFor('the certificate set-up page', () => shell.visible('[data-testid=certificate-setup-page]'));
  await assertNoEnglish(shell, 'the certificate set-up page');
  assert.equal(await route(shell), '/settings/certificate');
});
