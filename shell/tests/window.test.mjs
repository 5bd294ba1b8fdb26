// The shell as a new user meets it: the window, the tray, the second start,
// the settings file and the fault hook, under Xvfb with a tray host.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { newUser, pixel, screenshot, shellBinary, startDisplay, startShell, trayIconCentre, userEnv, waitFor, xdo, xWindow } from './harness.mjs';

const TITLE = 'Tavrel客户端';
let display;

before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

test('the window opens centred, frameless, 800x600 and fixed, showing the embedded page', async () => {
  const shell = await startShell({ display });
  try {
    const win = await waitFor('the main window', () => xWindow(display.display, TITLE));
    assert.equal(win.width, 800);
    assert.equal(win.height, 600);
    // Xvfb's screen is 1280x800 and the tray host docks at the top edge.
    assert.equal(win.x, (1280 - 800) / 2);
    assert.ok(Math.abs(win.y - (800 - 600) / 2) <= 32, `y=${win.y}`);
    // No native frame: the Motif hints ask for no decorations.
    assert.match(win.props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x[0-9a-f]*[2367abef], 0x[0-9a-f]+, 0x0/);
    // Not resizable: minimum and maximum size are both the window's size.
    assert.match(win.props, /program specified minimum size: 800 by 600/);
    assert.match(win.props, /program specified maximum size: 800 by 600/);

    // What the screen shows: the page's blue title bar and its start screen.
    assert.ok(await shell.page.evaluate(() => document.body.innerText.includes('请在设置中配置控制器')));
    // The page's text is in the document before the frame that shows it
    // reaches the X server; a busy machine shows the window blank for a while,
    // so the screen is read again until the title bar is painted.
    const near = (got, want) => got && got.every((c, i) => Math.abs(c - want[i]) <= 8);
    const titleBlue = [22, 119, 255];
    let bar;
    let file;
    try {
      await waitFor('the painted title bar', () => {
        file = screenshot(display.display, path.join(shell.user.root, 'screen.png'));
        bar = pixel(file, win.x + 400, win.y + 20);
        return near(bar, titleBlue);
      });
    } catch {
      // Reported by the assertion below, with the colour last seen.
    }
    const body = pixel(file, win.x + 60, win.y + 300);
    const outside = pixel(file, win.x - 20, win.y + 300);
    assert.ok(near(bar, titleBlue), `title bar pixel ${bar}`);
    assert.ok(near(body, [240, 245, 255]), `start screen pixel ${body}`);
    assert.ok(!near(outside, [240, 245, 255]), `outside the window ${outside}`);

    // The tray icon sits in the tray host with the saved (default) transport ticked.
    const state = await shell.hook({ op: 'state' });
    assert.equal(state.trayAvailable, true);
    assert.equal(state.trayVisible, true);
    assert.equal(state.items.udp.checked, true);
    assert.equal(state.items.tcp.checked, false);
    assert.equal(state.items.udp.title, 'UDP协议（默认）');

    // First start: defaults printed, and set-up writes no settings file.
    assert.match(shell.stdout, /^protocol udp$/m);
    assert.match(shell.stdout, /^launch_at_login false$/m);
    assert.equal(fs.existsSync(path.join(shell.user.appData, 'settings.json')), false);
  } finally {
    await shell.stop();
  }
});

test('page paths that are not embedded are never answered from disk', async () => {
  const shell = await startShell({ display });
  try {
    fs.writeFileSync(path.join(shell.user.home, 'secret.txt'), 'not for the page');
    const assets = await shell.page.evaluate(() =>
      Array.from(document.querySelectorAll('script[src], link[rel=stylesheet]')).map((e) => e.src || e.href),
    );
    assert.ok(assets.some((u) => /^tavrel:\/\/localhost\/assets\/index-[\w-]{8}\.js$/.test(u)), assets.join());
    assert.ok(assets.some((u) => /^tavrel:\/\/localhost\/assets\/index-[\w-]{8}\.css$/.test(u)), assets.join());
    // Navigations are page requests the scheme handler answers itself.
    for (const p of ['/secret.txt', '/etc/hostname', '/assets/../../etc/hostname', '/index.htm']) {
      const outcome = await shell.page.goto(`tavrel://localhost${p}`).then((r) => `status ${r?.status()}`, (e) => e.message);
      assert.match(outcome, /net::ERR_FILE_NOT_FOUND/, p);
    }
  } finally {
    await shell.stop();
  }
});

test('a second start hands over its arguments and directory and ends', async () => {
  const shell = await startShell({ display });
  try {
    await shell.bridge((t) => {
      window.__handovers = [];
      return t.listen('single-instance', (e) => window.__handovers.push(e.payload)).then(() => true);
    });
    const cwd = fs.mkdtempSync(path.join(shell.user.root, 'second-'));
    const second = spawn(shellBinary, ['--from-second', 'two words'], {
      cwd,
      env: userEnv(shell.user, display.display),
      stdio: 'ignore',
    });
    const [code] = await once(second, 'exit');
    assert.equal(code, 0);
    const handovers = await waitFor('single-instance', () =>
      shell.page.evaluate(() => (window.__handovers.length ? window.__handovers : null)),
    );
    assert.equal(handovers.length, 1);
    assert.deepEqual(Object.keys(handovers[0]), ['args', 'cwd']);
    assert.deepEqual(handovers[0].args.slice(1), ['--from-second', 'two words']);
    assert.equal(handovers[0].cwd, cwd);
    // Still one window, and the first shell keeps running.
    assert.equal(shell.process.exitCode, null);
    assert.ok(xWindow(display.display, TITLE));
  } finally {
    await shell.stop();
  }
});

test('tray transport choices write settings.json, move the check mark and reach the page', async () => {
  const user = newUser();
  const settingsFile = path.join(user.appData, 'settings.json');
  let shell = await startShell({ display, user });
  try {
    await shell.bridge((t) => {
      window.__events = [];
      return Promise.all([
        t.listen('protocol-change', (e) => window.__events.push(['protocol-change', e.payload])),
        t.listen('export-log', (e) => window.__events.push(['export-log', e.payload])),
      ]).then(() => true);
    });
    const events = () => shell.page.evaluate(() => window.__events);

    await shell.hook({ op: 'tray', id: 'tcp' });
    assert.equal(fs.readFileSync(settingsFile, 'utf8'), '{"appSettings.protocol":"tcp"}');
    let state = await shell.hook({ op: 'state' });
    assert.deepEqual([state.items.udp.checked, state.items.tcp.checked], [false, true]);

    // The same choice again: written and announced again, marks unchanged.
    fs.rmSync(settingsFile);
    await shell.hook({ op: 'tray', id: 'tcp' });
    assert.equal(fs.readFileSync(settingsFile, 'utf8'), '{"appSettings.protocol":"tcp"}');
    state = await shell.hook({ op: 'state' });
    assert.deepEqual([state.items.udp.checked, state.items.tcp.checked], [false, true]);

    await shell.hook({ op: 'tray', id: 'udp' });
    assert.equal(fs.readFileSync(settingsFile, 'utf8'), '{"appSettings.protocol":"udp"}');
    state = await shell.hook({ op: 'state' });
    assert.deepEqual([state.items.udp.checked, state.items.tcp.checked], [true, false]);

    await shell.hook({ op: 'tray', id: 'log' });
    await waitFor('events', async () => (await events()).length === 4);
    assert.deepEqual(await events(), [
      ['protocol-change', 'tcp'],
      ['protocol-change', 'tcp'],
      ['protocol-change', 'udp'],
      ['export-log', ''],
    ]);

    // Hidden to the tray, a double click brings the window back; a left click does nothing.
    await shell.bridge((t) => t.window.hide().then(() => true));
    await waitFor('hidden window', async () => !(await shell.hook({ op: 'state' })).window.visible);
    await shell.hook({ op: 'trayEvent', kind: 'left' });
    assert.equal((await shell.hook({ op: 'state' })).window.visible, false);
    await shell.hook({ op: 'trayEvent', kind: 'double' });
    assert.equal((await shell.hook({ op: 'state' })).window.visible, true);

    // The page changed the shared store without saving; then tcp in the tray;
    // then a normal end (closing the window). The file keeps tcp.
    await shell.bridge((t) => t.store.load('settings.json').then((s) => s.set('ui.note', 'x')).then(() => true));
    await shell.hook({ op: 'tray', id: 'tcp' });
    await shell.bridge((t) => {
      setTimeout(() => t.window.close(), 0);
      return true;
    });
    const { code } = await shell.exited();
    assert.equal(code, 0);
    assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8'))['appSettings.protocol'], 'tcp');
    await shell.stop({ keepUser: true });

    // Next start: tcp is ticked from the beginning and the page reads it.
    // Quit stops helpers by image name, so this shell runs in a PID namespace
    // of its own where it can reach none but its own.
    shell = await startShell({
      display,
      user,
      binary: 'unshare',
      args: ['--pid', '--fork', '--kill-child', '--mount-proc', 'sh', '-c', '"$0"; exit $?', shellBinary],
    });
    assert.match(shell.stdout, /^protocol tcp$/m);
    state = await shell.hook({ op: 'state' });
    assert.deepEqual([state.items.udp.checked, state.items.tcp.checked], [false, true]);
    const saved = await shell.bridge((t) => t.store.load('settings.json').then((s) => s.get('appSettings.protocol')));
    assert.equal(saved, 'tcp');

    // Quit from the tray: status 0, the file untouched.
    const before = fs.readFileSync(settingsFile, 'utf8');
    const quitting = shell.exited();
    await shell.hook({ op: 'tray', id: 'quit' }).catch(() => {});
    assert.equal((await quitting).code, 0);
    assert.equal(fs.readFileSync(settingsFile, 'utf8'), before);
  } finally {
    await shell.stop();
  }
});

test("a user's clicks on the tray icon: the menu switches the transport, a double click brings the window back", async () => {
  const shell = await startShell({ display });
  try {
    const d = display.display;
    const settingsFile = path.join(shell.user.appData, 'settings.json');
    await shell.bridge((t) => {
      window.__events = [];
      return t.listen('protocol-change', (e) => window.__events.push(e.payload)).then(() => true);
    });
    const icon = await waitFor('the tray icon', () => trayIconCentre(d));

    // Right click: the menu opens; 隧道协议切换 ▸ TCP协议 with the keyboard.
    xdo(d, 'mousemove', String(icon.x), String(icon.y), 'click', '3');
    await waitFor('the tray menu', async () => (await shell.hook({ op: 'state' })).menuOpen);
    xdo(d, 'key', 'Down', 'Down', 'Down', 'Down', 'Right', 'Down', 'Return');
    await waitFor('settings.json', () => fs.existsSync(settingsFile) && fs.readFileSync(settingsFile, 'utf8') === '{"appSettings.protocol":"tcp"}');
    const state = await shell.hook({ op: 'state' });
    assert.deepEqual([state.items.udp.checked, state.items.tcp.checked], [false, true]);
    await waitFor('protocol-change', () => shell.page.evaluate(() => window.__events.length === 1));
    assert.deepEqual(await shell.page.evaluate(() => window.__events), ['tcp']);

    // Hidden to the tray: a single click leaves it hidden, a double click shows it.
    await shell.bridge((t) => t.window.hide().then(() => true));
    await waitFor('hidden window', () => !xWindow(d, TITLE));
    xdo(d, 'mousemove', String(icon.x), String(icon.y), 'click', '1');
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(xWindow(d, TITLE), null);
    xdo(d, 'click', '--repeat', '2', '--delay', '80', '1');
    await waitFor('the window shown again', () => xWindow(d, TITLE));
  } finally {
    await shell.stop();
  }
});

// Chromium writes the page's storage out a few seconds after a change; an
// end that skipped the clean-up would lose what the page stored last (a
// controller added just before the session ended).
for (const [how, end, ended] of [
  ['the page closes the window', (shell) => shell.bridge((t) => (setTimeout(() => t.window.close(), 0), true)), { code: 0 }],
  ['SIGTERM (the session or a script stops the program)', (shell) => shell.process.kill('SIGTERM'), { signal: 'SIGTERM' }],
  ['SIGINT (Ctrl-C in its terminal)', (shell) => shell.process.kill('SIGINT'), { signal: 'SIGINT' }],
  ['SIGHUP (its terminal closed)', (shell) => shell.process.kill('SIGHUP'), { signal: 'SIGHUP' }],
]) {
  test(`the page's local storage survives a restart (the controller list lives there): ${how}`, async () => {
    const user = newUser();
    let shell = await startShell({ display, user });
    try {
      const stored = `[{"ip":"127.0.0.1","port":443,"remark":"${how}"}]`;
      await shell.page.evaluate((v) => localStorage.setItem('controller', v), stored);
      assert.equal(await shell.page.evaluate(() => window.isSecureContext), true);
      const exited = shell.exited();
      await end(shell);
      const outcome = await exited;
      for (const [key, value] of Object.entries(ended)) assert.equal(outcome[key], value, JSON.stringify(outcome));
      await shell.stop({ keepUser: true });
      shell = await startShell({ display, user });
      assert.equal(await shell.page.evaluate(() => localStorage.getItem('controller')), stored);
    } finally {
      await shell.stop();
    }
  });
}

test('a close request of the window system goes to the page once it asked for it', async () => {
  const shell = await startShell({ display });
  try {
    // Without a page handler the close request closes the window (tested
    // above through window.close); with one it only reaches the page.
    await shell.bridge(async (t) => {
      window.__closeRequests = 0;
      window.__stopGuard = await t.window.onCloseRequested(() => window.__closeRequests++);
      return true;
    });
    await shell.hook({ op: 'systemClose' });
    await waitFor('the close request', () => shell.page.evaluate(() => window.__closeRequests === 1));
    assert.equal((await shell.hook({ op: 'state' })).window.visible, true);
    assert.equal(shell.process.exitCode, null);

    // The page decides to quit: its own close goes through.
    await shell.bridge((t) => {
      setTimeout(() => t.window.close(), 0);
      return true;
    });
    assert.equal((await shell.exited()).code, 0);
  } finally {
    await shell.stop();
  }
});

test('an unrecoverable fault logs one "Uncaught panic: " line and ends the shell', async () => {
  const shell = await startShell({ display });
  try {
    const ending = shell.exited();
    await shell.hook({ op: 'panic', text: 'the set-up went wrong' }).catch(() => {});
    const { code } = await ending;
    assert.notEqual(code, 0);
    const lines = shell.logLines().filter((l) => l.includes('Uncaught panic'));
    assert.equal(lines.length, 1);
    assert.match(lines[0], /^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[app\]\[ERROR\] Uncaught panic: the set-up went wrong$/);
    assert.ok(shell.stdout.includes(lines[0]));
    assert.ok(!shell.stderr.includes('the set-up went wrong'));
  } finally {
    await shell.stop();
  }
});
