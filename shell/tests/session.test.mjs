// The session as a user meets it, in the real shell with the real local
// service and the reference controller: the service started on a free port,
// the start page's controller check, the end of a session by the service,
// forced logouts, the close dialog and the tray's log export.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomInt, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { screenshot, startDisplay, waitFor, xdo } from './harness.mjs';
import {
  click,
  deployment,
  goTo,
  pidsOf,
  reachLogin,
  refctlBinary,
  route,
  seedControllers,
  servicePorts,
  startController,
  startSessionShell,
} from './session_fixtures.mjs';

const client = process.env.TAVREL_CLIENT;
const skip = (!client || !refctlBinary || !fs.existsSync(refctlBinary)) && 'needs the local service and the reference controller';
const shots = process.env.TAVREL_SCREENSHOTS;
let display;
let ctl;
let shared;

// The tunnel is not part of these flows: stand-ins take the helpers' places,
// so that nothing here touches the machine's network.
const STAND_INS = { vpn: '#!/bin/sh\nexit 0\n', v2ray: '#!/bin/sh\nexec sleep 600\n' };
const ownShell = (options = {}) => startSessionShell({ display, ...options, helpers: { ...STAND_INS, ...(options.helpers ?? {}) } });
// Flows that neither end nor hide the window share one shell; each starts from
// the start page.
async function sharedShell() {
  shared ??= await ownShell();
  await goTo(shared, '/');
  await waitFor('the start page', () => shared.visible('[data-testid=start-page]'));
  return shared;
}

before(async () => {
  if (skip) return;
  display = await startDisplay();
  ctl = await startController();
});
after(async () => {
  await shared?.stop();
  await ctl?.stop();
  await display?.stop();
});

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
const storage = (shell, key) => shell.page.evaluate((k) => localStorage.getItem(k), key);
const logHas = (shell, text) => shell.logLines().some((l) => l.includes(text));
// A picture of the screen for a person to look at, once the component
// library's open and close motions have ended.
const snap = async (shell, name) => {
  if (!shots) return;
  await waitFor('the motions to end', () =>
    shell.page.evaluate(() => !document.querySelector('[class*="-appear"], [class*="-enter"], [class*="-leave"]')),
  );
  screenshot(shell.display.display, path.join(shots, `${name}.png`));
};
// The requests the page sent, as its debug lines show them.
const requests = (shell, method) =>
  shell
    .logLines()
    .filter((l) => l.includes('req===> '))
    .map((l) => JSON.parse(l.slice(l.indexOf('req===> ') + 8)))
    .filter((r) => r.method === method);
// The antd messages on screen.
const messages = (shell) =>
  shell.page.evaluate(() => Array.from(document.querySelectorAll('.ant-message-notice')).map((n) => n.textContent));

// A program that only shares the local service's name: another user's, or
// another product's `client`.
function startForeignClient() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-foreign-'));
  const file = path.join(dir, 'client');
  fs.copyFileSync('/bin/sleep', file);
  fs.chmodSync(file, 0o755);
  const child = spawn(file, ['600'], { stdio: 'ignore' });
  return {
    pid: child.pid,
    stop() {
      child.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('first start: no foreign process is stopped; the local service starts on a free port and answers', { skip }, async () => {
  const foreign = startForeignClient();
  const shell = await ownShell();
  try {
    const service = await waitFor('the local service', () => servicePorts(shell)[0]);
    assert.ok(service.port >= 30000 && service.port <= 65534, `port ${service.port}`);
    await waitFor('its version answer', () => logHas(shell, 'dllVersion{'));
    assert.ok(logHas(shell, `start Websocket use port ${service.port}`) || logHas(shell, `restart Websocket use port ${service.port}`));
    const pong = await fetch(`http://127.0.0.1:${service.port}/ping`).then((r) => r.text());
    assert.equal(pong, 'pong');
    assert.equal(alive(foreign.pid), true, 'the foreign client was stopped');
    assert.equal(servicePorts(shell).length, 1);
  } finally {
    foreign.stop();
    await shell.stop();
  }
});

test('the start page picks the first controller, checks it and moves on to the login page', { skip }, async () => {
  const shell = await sharedShell();
  await seedControllers(shell, [ctl.url, `127.0.0.1:${randomInt(1024, 65535)}`]);
  assert.equal(await storage(shell, 'current-controller'), JSON.stringify(ctl.url));
  const shown = await shell.page.evaluate(
    () => document.querySelector('[data-testid=controller-select] .ant-select-selection-item')?.textContent,
  );
  assert.equal(shown, ctl.url);
  await snap(shell, 'start-page');
  await reachLogin(shell);
  const auth = requests(shell, 'ServerAuth').at(-1);
  assert.deepEqual(JSON.parse(auth.body), { ip: ctl.host, port: ctl.port });
  assert.equal(await storage(shell, 'ip'), ctl.host);
  assert.equal(await storage(shell, 'port'), String(ctl.port));
  // The title bar on the login page: a way back, no settings menu.
  await waitFor('the login page', () => shell.visible('[data-testid=title-back]'));
  assert.equal(await shell.visible('[data-testid=title-settings]'), false);
  await snap(shell, 'login-page');
});

test('a controller that does not answer leaves the user on the start page with a message', { skip }, async () => {
  const shell = await sharedShell();
  // A loopback address where nothing listens.
  const silent = `127.${randomInt(1, 255)}.${randomInt(0, 256)}.${randomInt(1, 255)}:${randomInt(1024, 65535)}`;
  await seedControllers(shell, [silent]);
  await shell.page.evaluate(() => ['ip', 'port'].forEach((k) => localStorage.removeItem(k)));
  const seen = shell.logLines().length;
  await click(shell, '[data-testid=start-next]');
  const reply = await waitFor('the ServerAuth reply', () =>
    shell
      .logLines()
      .slice(seen)
      .filter((l) => l.includes('resp decode===> ') && l.includes('"method":"ServerAuth"'))
      .map((l) => JSON.parse(l.slice(l.indexOf('resp decode===> ') + 16)))[0],
  );
  assert.notEqual(reply.data.error, '');
  const shownText = await waitFor('the message', async () => (await messages(shell))[0]);
  await snap(shell, 'controller-silent');
  // The service reports the silent controller as a network time-out, which
  // the policy shows (only the background polls count time-outs first).
  assert.equal(reply.data.code, 5599);
  assert.equal(shownText, '网络超时');
  assert.deepEqual(await messages(shell), ['网络超时']);
  assert.equal(await route(shell), '/');
  assert.equal(await storage(shell, 'ip'), null);
});

test('UserLogout ends the service; the page starts a new one on a port chosen afresh and goes back to the start', { skip }, async () => {
  const shell = await ownShell();
  try {
    await seedControllers(shell, [ctl.url]);
    await reachLogin(shell);
    await shell.page.evaluate(() => localStorage.setItem('account', JSON.stringify('demo')));
    const before = servicePorts(shell);
    assert.equal(before.length, 1);
    // UserLogout as the logout page sends it, on a socket of the test's own.
    await shell.bridge(
      async (t, [port, reqId]) => {
        const ws = await t.websocket.connect(`ws://localhost:${port}/dll`);
        await ws.send(await t.channel.seal(JSON.stringify({ method: 'UserLogout', reqId, body: '{}' })));
        return true;
      },
      [before[0].port, randomUUID()],
    );
    await waitFor('the old service to end', () => !alive(before[0].pid));
    const after = await waitFor('a new service', () => servicePorts(shell).find((s) => s.pid !== before[0].pid));
    // A port chosen afresh (the first free one from 30000 up, which may be the old number again).
    // The process shows before it listens: its answer is waited for.
    const pong = await waitFor('the new service to answer', () =>
      fetch(`http://127.0.0.1:${after.port}/ping`).then((r) => r.text(), () => null),
    );
    assert.equal(pong, 'pong');
    await waitFor('the start page', async () => (await route(shell)) === '/');
    assert.equal(await storage(shell, 'account'), null);
    const lines = shell.logLines();
    // Reset, then the session's end, then the new service, in this order.
    let at = -1;
    for (const text of ['远程主机强迫关闭了一个现有的连接', 'Client shut down', `restart Websocket use port ${after.port}`]) {
      const next = lines.findIndex((l, i) => i > at && l.includes(text));
      assert.ok(next > at, `"${text}" after line ${at}`);
      at = next;
    }
    // The new service is usable: the start page's check goes through again.
    await reachLogin(shell);
  } finally {
    await shell.stop();
  }
});

test('two forced logouts in a row show one dialog; its button leads back to the start', { skip }, async () => {
  const shell = await sharedShell();
  await goTo(shell, '/settings/controller');
  await shell.page.evaluate(() => localStorage.setItem('account', JSON.stringify('demo')));
  await shell.bridge(async (t) => {
    const resp = { code: 4001, error: '认证失效，请重新登录', data: null, systemMsg: '' };
    await t.emit('logout', resp);
    await t.emit('logout', resp);
    return true;
  });
  await waitFor('the dialog', () => shell.visible('.ant-modal-confirm-warning'));
  await waitFor('both events', () => shell.logLines().filter((l) => l.includes('收到退出事件')).length === 2);
  await snap(shell, 'forced-logout');
  const dialogs = await shell.page.evaluate(() =>
    Array.from(document.querySelectorAll('.ant-modal-confirm-warning')).map((d) => d.textContent),
  );
  assert.equal(dialogs.length, 1);
  assert.match(dialogs[0], /提示.*认证失效，请重新登录/);
  assert.equal(shell.logLines().filter((l) => l.includes('开始执行退出事件')).length, 1);
  assert.equal(await storage(shell, 'account'), null);
  await click(shell, '.ant-modal-confirm-warning .ant-btn-primary');
  await waitFor('the start page', async () => (await route(shell)) === '/');
  assert.ok(logHas(shell, '确定退出'));
});

test('the close dialog: "退出客户端" removes the tunnel, stops every helper and ends the shell', { skip }, async () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-stand-ins-'));
  const record = path.join(scratch, 'vpn-args');
  // The carrier's stand-in hands itself over to a program of the core's name
  // elsewhere, as the real shim does with the installed core.
  const core = path.join(scratch, 'v2ray');
  fs.copyFileSync(fs.realpathSync('/bin/sleep'), core);
  fs.chmodSync(core, 0o755);
  const helpers = {
    vpn: `#!/bin/sh\nprintf '%s\\n' "$@" >> '${record}'\n`,
    v2ray: `#!/bin/sh\nTAVREL_STARTED_AS=$(readlink -f "$0") exec '${core}' 600\n`,
  };
  const shell = await ownShell({ helpers });
  try {
    const service = await waitFor('the local service', () => servicePorts(shell)[0]);
    await shell.bridge((t) => t.shell.spawn('sidecar/v2ray', ['run', '-config', 'v2ray.json']));
    const v2ray = await waitFor('the carrier', () => pidsOf(core)[0]);
    await shell.hook({ op: 'systemClose' });
    await waitFor('the close dialog', () => shell.visible('[data-testid=close-quit]'));
    await snap(shell, 'close-dialog');
    assert.match(
      await shell.page.evaluate(() => document.querySelector('.ant-modal-confirm').textContent),
      /提示.*请选择关闭窗口方式.*隐藏到任务栏.*退出客户端/,
    );
    await click(shell, '[data-testid=close-quit]');
    await waitFor('the shell to end', () => shell.process.exitCode !== null || shell.process.signalCode !== null);
    assert.equal(shell.process.exitCode, 0);
    await waitFor('every helper to end', () => !alive(service.pid) && !alive(v2ray));
    const conf = path.join(shell.user.appData, 'tavrel.conf');
    // The start page's runtime check, then the tunnel's removal.
    assert.equal(fs.readFileSync(record, 'utf8'), `check\ndotnet\nremove\n${conf}\n`);
  } finally {
    await shell.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('"隐藏到任务栏" hides the window and keeps everything running', { skip }, async () => {
  const shell = await ownShell();
  try {
    const service = await waitFor('the local service', () => servicePorts(shell)[0]);
    await shell.hook({ op: 'systemClose' });
    await click(shell, '[data-testid=close-hide]');
    await waitFor('the hidden window', async () => !(await shell.hook({ op: 'state' })).window.visible);
    assert.equal(shell.process.exitCode, null);
    assert.equal(alive(service.pid), true);
  } finally {
    await shell.stop();
  }
});

test('the tray\'s "导出日志" asks where to save and writes an archive that opens with the password', { skip }, async () => {
  const shell = await sharedShell();
  await waitFor('a page log line', () => logHas(shell, 'dllVersion{'));
  const target = path.join(shell.user.home, 'exported-logs.zip');
  await shell.hook({ op: 'tray', id: 'log' });
  const d = shell.display.display;
  await waitFor('the save dialog', () => {
    try {
      return xdo(d, 'search', '--onlyvisible', '--name', '^Save As$').trim().length > 0;
    } catch {
      return false;
    }
  });
  xdo(d, 'type', '--delay', '10', target);
  xdo(d, 'key', 'Return');
  await waitFor('the archive', () => fs.existsSync(target) && fs.statSync(target).size > 0);
  const password = JSON.parse(fs.readFileSync(deployment, 'utf8')).logArchivePassword;
  const listing = await waitFor('a complete archive', () => {
    try {
      return execFileSync('unzip', ['-P', password, '-t', target], { encoding: 'utf8' });
    } catch {
      return null;
    }
  });
  assert.match(listing, /testing: tavrel_[0-9-]+_\d+\.log\s+OK/);
  assert.throws(() => execFileSync('unzip', ['-P', 'not-the-password', '-t', target], { stdio: 'ignore' }));
});

// Types into an antd input the way React sees typing.
async function typeInto(shell, selector, text) {
  await waitFor(`${selector} to show`, () => shell.visible(selector));
  await shell.page.evaluate(
    ([sel, value]) => {
      const input = document.querySelector(sel);
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      setter.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
    [selector, text],
  );
}

test('the controller list: the title bar leads there; entries are added, checked, edited and deleted; the component library renders', { skip }, async () => {
  const shell = await sharedShell();
  await seedControllers(shell, []);
  // The way a newcomer goes: "设置" in the title bar, then its one item.
  await click(shell, '[data-testid=title-settings]');
  await waitFor('the menu', () => shell.visible('.ant-dropdown-menu-item'));
  assert.equal(await shell.page.evaluate(() => document.querySelector('.ant-dropdown-menu').textContent), '控制器设置');
  await click(shell, '.ant-dropdown-menu-item');
  await waitFor('the controller page', () => shell.visible('[data-testid=controller-page]'));
  assert.equal(await route(shell), '/settings/controller');
  assert.match(await shell.page.evaluate(() => document.querySelector('[data-testid=title-bar]').textContent), /控制器配置/);

  await click(shell, '[data-testid=controller-add]');
  await waitFor('the dialog', () => shell.visible('[data-testid=controller-url]'));
  // antd 5 styles computed by the embedded engine: a themed primary button and a bordered input.
  const styles = await shell.page.evaluate(() => {
    const pick = (sel, props) => {
      const cs = getComputedStyle(document.querySelector(sel));
      return Object.fromEntries(props.map((p) => [p, cs.getPropertyValue(p)]));
    };
    return {
      button: pick('.ant-modal-footer .ant-btn-primary', ['background-color', 'color', 'border-top-left-radius', 'height']),
      input: pick('[data-testid=controller-url]', ['border-top-color', 'border-top-width', 'border-top-left-radius', 'height']),
      title: pick('.ant-modal-title', ['font-weight', 'font-size']),
    };
  });
  assert.deepEqual(styles.button, { 'background-color': 'rgb(22, 119, 255)', color: 'rgb(255, 255, 255)', 'border-top-left-radius': '6px', height: '32px' });
  assert.deepEqual(styles.input, { 'border-top-color': 'rgb(217, 217, 217)', 'border-top-width': '1px', 'border-top-left-radius': '6px', height: '32px' });
  assert.deepEqual(styles.title, { 'font-weight': '600', 'font-size': '16px' });

  // A refused address shows the rule's text and stores nothing.
  await typeInto(shell, '[data-testid=controller-url]', 'host:65536');
  await click(shell, '.ant-modal-footer .ant-btn-primary');
  await waitFor('the refusal', () => shell.page.evaluate(() => document.querySelector('.ant-form-item-explain-error')?.textContent === '请输入正确的控制器'));
  await snap(shell, 'controller-refused');
  assert.equal(await storage(shell, 'controller'), '[]');

  await typeInto(shell, '[data-testid=controller-url]', ctl.url);
  await typeInto(shell, '[data-testid=controller-remark]', '演示');
  await click(shell, '.ant-modal-footer .ant-btn-primary');
  await waitFor('the stored entry', async () => JSON.parse((await storage(shell, 'controller')) ?? '[]').length === 1);
  const [added] = JSON.parse(await storage(shell, 'controller'));
  assert.equal(added.url, ctl.url);
  assert.equal(added.remark, '演示');
  assert.match(added.id, /^[A-Za-z0-9_-]{21}$/);
  await waitFor('the closed dialog', async () => !(await shell.visible('[data-testid=controller-url]')));
  await snap(shell, 'controller-list');

  // Edit keeps the id.
  await click(shell, '.ant-table-row a');
  await typeInto(shell, '[data-testid=controller-remark]', '总部');
  await click(shell, '.ant-modal-footer .ant-btn-primary');
  await waitFor('the edited entry', async () => JSON.parse(await storage(shell, 'controller'))[0].remark === '总部');
  assert.equal(JSON.parse(await storage(shell, 'controller'))[0].id, added.id);

  // Back on the start page the entry is chosen and shown with its remark.
  await click(shell, '[data-testid=title-back]');
  await waitFor('the start page', () => shell.visible('[data-testid=start-page]'));
  assert.equal(
    await shell.page.evaluate(() => document.querySelector('[data-testid=controller-select] .ant-select-selection-item')?.textContent),
    `${ctl.url}(总部)`,
  );

  // Deleting the chosen entry empties the choice on the next visit.
  await goTo(shell, '/settings/controller');
  await click(shell, '.ant-table-row .ant-typography-danger');
  await waitFor('the empty list', async () => (await storage(shell, 'controller')) === '[]');
  await goTo(shell, '/');
  assert.equal(await storage(shell, 'current-controller'), '""');
});

test('the title bar\'s close button ends the program and the local service at once', { skip }, async () => {
  const shell = await ownShell();
  try {
    const service = await waitFor('the local service', () => servicePorts(shell)[0]);
    await waitFor('the title bar', () => shell.visible('[data-testid=title-close]'));
    // The click ends the page with the program, so it is not waited for.
    await shell.page.evaluate(() => {
      setTimeout(() => document.querySelector('[data-testid=title-close]').click(), 0);
      return true;
    });
    await waitFor('the shell to end', () => shell.process.exitCode !== null || shell.process.signalCode !== null);
    assert.equal(shell.process.exitCode, 0);
    await waitFor('the service to end', () => !alive(service.pid));
  } finally {
    await shell.stop();
  }
});
