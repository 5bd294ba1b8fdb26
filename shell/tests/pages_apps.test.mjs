// The applications page in the real shell, with the real local service and
// the reference controller's 25 demo applications: paging, search, tags and
// tabs, favourites, opening an application, and the tunnel made again when
// the controller changes the set of applications.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';
import { selfHealLook } from './session_fixtures.mjs';
import {
  admin,
  buttonDisabled,
  clickText,
  framesOf,
  loggedIn,
  snapshot,
  textOf,
  typeInto,
} from './pages_fixtures.mjs';

let s;
before(async () => {
  s = await loggedIn();
});
after(async () => {
  await s?.stop();
});

const footer = () => textOf(s.shell, '[data-testid=apps-footer-text]');
async function footerIs(text) {
  let last;
  try {
    await waitFor(`footer "${text}"`, async () => (last = await footer()) === text);
  } catch (e) {
    throw new Error(`${e.message} (it reads "${last}"; cells: ${(await cellNames()).join(', ')})`);
  }
}
const cellNames = () =>
  s.shell.page.evaluate(() => [...document.querySelectorAll('[data-testid=app-cell] .app-cell-name')].map((e) => e.textContent));
const cell = (name) => `[data-testid=app-cell][data-app-name="${name}"]`;

test('25 applications make three pages of twelve; the last page disables "下一页"', async () => {
  await footerIs('共25条记录 1/3页');
  assert.equal((await cellNames()).length, 12);
  assert.deepEqual([await buttonDisabled(s.shell, '上一页'), await buttonDisabled(s.shell, '下一页'), await buttonDisabled(s.shell, '回到首页')], [true, false, true]);
  snapshot(s.shell, 'applications');
  await clickText(s.shell, '下一页');
  await footerIs('共25条记录 2/3页');
  await clickText(s.shell, '下一页');
  await footerIs('共25条记录 3/3页');
  await waitFor('the last page', async () => (await cellNames()).length === 1);
  assert.equal(await buttonDisabled(s.shell, '下一页'), true);
  assert.equal(await buttonDisabled(s.shell, '上一页'), false);
});

test('a search keeps the page, "回到首页" goes to page 1, a tab change goes to page 1', async () => {
  // On page 3, a search that finds four applications stays on page 3 of 1.
  await footerIs('共25条记录 3/3页');
  await typeInto(s.shell, 'input[placeholder="请输入应用名称"]', '管理');
  await s.shell.page.keyboard.press('Enter');
  await footerIs('共4条记录 3/1页');
  assert.deepEqual(await cellNames(), []);
  await clickText(s.shell, '回到首页');
  await footerIs('共4条记录 1/1页');
  assert.deepEqual((await cellNames()).sort(), ['合同管理', '客户管理', '资产管理', '项目管理'].sort());

  await typeInto(s.shell, 'input[placeholder="请输入应用名称"]', '');
  await s.shell.page.keyboard.press('Enter');
  await footerIs('共25条记录 1/3页');
  await clickText(s.shell, '下一页');
  await footerIs('共25条记录 2/3页');
  await clickText(s.shell, '我的收藏', '.ant-tabs-tab-btn');
  await footerIs('共3条记录 1/1页');
  snapshot(s.shell, 'applications-favourites');
  await clickText(s.shell, '我的应用', '.ant-tabs-tab-btn');
  await footerIs('共25条记录 1/3页');
});

test('tags filter the list and keep the page', async () => {
  await footerIs('共25条记录 1/3页');
  await clickText(s.shell, '下一页');
  await footerIs('共25条记录 2/3页');
  // The tag selector opens on a press and lists the controller's tags.
  await s.shell.page.evaluate(() =>
    document.querySelector('.apps-filters .ant-select-selector').dispatchEvent(new MouseEvent('mousedown', { bubbles: true })),
  );
  await waitFor('the tag choices', () => s.shell.visible('.ant-select-item-option[title="研发"]'));
  const choices = await s.shell.page.evaluate(() => [...document.querySelectorAll('.ant-select-item-option')].map((o) => o.title));
  assert.deepEqual(choices, ['办公', '研发', '运维', '财务', '文档', '通讯']);
  await s.shell.page.evaluate(() => document.querySelector('.ant-select-item-option[title="研发"]').click());
  await footerIs('共8条记录 2/1页');
  snapshot(s.shell, 'applications-tag');
  await clickText(s.shell, '回到首页');
  await footerIs('共8条记录 1/1页');
  assert.ok((await cellNames()).includes('代码仓库'));
  // Cleared again: every application.
  await s.shell.page.evaluate(() =>
    document.querySelector('.apps-filters .ant-select-clear').dispatchEvent(new MouseEvent('mousedown', { bubbles: true })),
  );
  await footerIs('共25条记录 1/3页');
  await s.shell.page.keyboard.press('Escape');
});

test('the star toggles the favourite at the controller and the list shows it', async () => {
  await footerIs('共25条记录 1/3页');
  const starOf = (name) => s.shell.page.evaluate((n) => document.querySelector(`[data-app-name="${n}"] .app-cell-star`)?.dataset.like, name);
  const likedAtController = async (name) => (await admin(s.ctl, 'GET', '/data')).applications.find((a) => a.name === name).isLike;
  assert.equal(await starOf('知识库'), 'false');
  await s.shell.page.evaluate(() => document.querySelector('[data-app-name="知识库"] .app-cell-star').click());
  await waitFor('the filled star', async () => (await starOf('知识库')) === 'true');
  assert.equal(await likedAtController('知识库'), true);
  // The star does not open the application.
  assert.deepEqual(s.browser.opened(), []);
  await clickText(s.shell, '我的收藏', '.ant-tabs-tab-btn');
  await footerIs('共4条记录 1/1页');
  assert.ok((await cellNames()).includes('知识库'));
  await s.shell.page.evaluate(() => document.querySelector('[data-app-name="知识库"] .app-cell-star').click());
  await footerIs('共3条记录 1/1页');
  assert.equal(await likedAtController('知识库'), false);
  await clickText(s.shell, '我的应用', '.ant-tabs-tab-btn');
  await footerIs('共25条记录 1/3页');
});

test('an application with an account opens in the browser and is reported; one without accounts does nothing', async () => {
  await footerIs('共25条记录 1/3页');
  const reports = async () => (await framesOf(s.ctl, 'accessLog.report')).map((f) => JSON.parse(f.body.jsonBody));
  const before = (await reports()).length;
  await s.shell.page.evaluate((sel) => document.querySelector(sel).click(), cell('企业邮箱'));
  await waitFor('the browser', () => s.browser.opened().length === 1);
  assert.deepEqual(s.browser.opened(), ['http://mail.tavrel.test/login']);
  const sent = await waitFor('the access report', async () => (await reports()).slice(before)[0]);
  assert.equal(sent.account, 'demo');
  assert.equal(sent.name, 'Demo User');
  assert.equal(sent.appName, '企业邮箱');
  assert.equal(sent.appAddress, 'http://mail.tavrel.test/login');

  // 堡垒机 has no account: no report and nothing opened. The report of the
  // first click above shows that reports do arrive; a second click on an
  // application with an account after this one marks the end of what the
  // click on 堡垒机 could have caused.
  await s.shell.page.evaluate((sel) => document.querySelector(sel).click(), cell('堡垒机'));
  await s.shell.page.evaluate((sel) => document.querySelector(sel).click(), cell('OA办公'));
  await waitFor('the second report', async () => (await reports()).length === before + 2);
  assert.deepEqual((await reports()).slice(before).map((r) => r.appName), ['企业邮箱', 'OA办公']);
  await waitFor('the browser', () => s.browser.opened().length === 2);
  assert.deepEqual(s.browser.opened(), ['http://mail.tavrel.test/login', 'http://oa.tavrel.test/login']);
});

test('an application added at the controller makes the tunnel again once and shows in the list', async () => {
  // Each tunnel connect logs "使用 udp 协议连接" and asks the local service for
  // the tunnel configuration, which asks the controller for the protected
  // addresses. Five seconds after the main page opened its self-heal looks
  // at the tunnel (the stand-in helper never brings one up) and, finding it
  // down, takes it down and connects once more. Count once that connect is
  // logged and every connect logged so far has reached the controller: the
  // check's own line comes before its connect, so it alone is not the end.
  const connects = async () => (await framesOf(s.ctl, 'application.protectIps')).length;
  const checks = async () => (await framesOf(s.ctl, 'application.list')).length;
  const logged = () => s.shell.logLines().filter((l) => l.includes('协议连接')).length;
  const look = await selfHealLook(s.shell);
  if (!look.up) await waitFor('the self-heal connect', () => look.after().some((l) => l.includes('协议连接')), { timeoutMs: 30000 });
  const { before } = await waitFor('every connect so far', async () => {
    const n = await connects();
    return n === logged() ? { before: n } : null;
  });
  const data = await admin(s.ctl, 'GET', '/data');
  data.applications.push({ id: 26, name: '新应用', logo: '', address: 'http://new.tavrel.test', sourceIp: '10.66.2.26', accounts: [], tags: [], enableLog: false, isLike: false });
  await admin(s.ctl, 'POST', '/data', data);
  await waitFor('the refreshed list', async () => (await footer()) === '共26条记录 1/3页', { timeoutMs: 40000 });
  let now;
  try {
    await waitFor('the connect', async () => (now = await connects()) === before + 1);
  } catch (e) {
    throw new Error(`${e.message} (${before} connects before the change, ${now} now, ${logged()} logged)`);
  }
  // The next check finds the set unchanged: a check is two list requests
  // (a count, then every application), so two more mark its end.
  const seen = await checks();
  await waitFor('the next check', async () => (await checks()) >= seen + 2, { timeoutMs: 40000 });
  assert.equal(await connects(), before + 1);
});
