// Test harness for the desktop shell: starts a private X display (Xvfb), a
// tray host (trayer) and the shell as a new user (fresh XDG directories),
// then attaches to the page through Qt WebEngine's remote-debugging port with
// playwright-core. Reusable for command tests:
//
//   import { startShell } from './harness.mjs';
//   const shell = await startShell();
//   const answer = await shell.invoke('get_available_port');
//   await shell.stop();
//
// A shell with a Secret Service (remembered passwords) runs inside a private
// D-Bus session:
//
//   const user = newUser();
//   const secrets = await startSecretService(user);
//   const shell = await startShell({ user, env: secrets.env });
//   ...
//   await shell.stop({ keepUser: true });
//   await secrets.stop();
//
// Environment: TAVREL_SHELL (the built executable) and TAVREL_SOURCE_DIR are
// set by CTest.

import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';

const sourceDir = process.env.TAVREL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
const require = createRequire(path.join(sourceDir, 'shell/ui/package.json'));
const { chromium } = require('playwright-core');

export const shellBinary = process.env.TAVREL_SHELL;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, check, { timeoutMs = 60000, intervalMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(intervalMs);
  }
}

// A port on 127.0.0.1 that stays this test's own until `release()`. A port
// merely found free and closed again can be given to any other program's
// socket before the program it is meant for binds it. Here a socket stays
// bound to it with a reused address, never listening: the kernel gives the
// port to no other socket, while the program it is meant for, which binds
// with a reused address too (the web engine's remote debugging, the local
// service), can still listen on it. Node cannot bind without listening, so a
// small Python process holds it, and lets it go when its input closes (this
// process ending included).
export async function reservePort() {
  const holder = spawn(
    'python3',
    [
      '-c',
      'import socket,sys\n' +
        's=socket.socket()\n' +
        's.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n' +
        "s.bind(('127.0.0.1',0))\n" +
        'print(s.getsockname()[1],flush=True)\n' +
        'sys.stdin.read()',
    ],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const ended = once(holder, 'exit');
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: holder.stdout }).once('line', resolve);
    holder.once('exit', (code) => reject(new Error(`the port holder ended with ${code}`)));
  });
  // A test that never lets the port go does not keep this process running:
  // the holder ends with it, when its input closes.
  holder.stdout.destroy();
  holder.stdin.unref();
  holder.unref();
  return {
    port: Number(line),
    async release() {
      holder.ref();
      holder.stdin.end();
      await ended;
    },
  };
}

// A private X server; the display number comes from Xvfb itself, or is
// `number` when given.
export async function startDisplay({ number: wanted } = {}) {
  const chosen = wanted === undefined ? [] : [`:${wanted}`];
  const xvfb = spawn('Xvfb', [...chosen, '-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let text = '';
  xvfb.stdio[3].setEncoding('utf8');
  xvfb.stdio[3].on('data', (d) => (text += d));
  const number = await waitFor('Xvfb display number', () => (text.includes('\n') ? text.trim() : null), {
    timeoutMs: 20000,
  });
  const display = `:${number}`;
  const env = { ...process.env, DISPLAY: display };
  let trayerErrors = '';
  const startTrayer = () => {
    const p = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32', '--SetDockType', 'true'], {
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    p.stderr.setEncoding('utf8');
    p.stderr.on('data', (d) => (trayerErrors += d));
    return p;
  };
  let trayer = startTrayer();
  try {
    await waitFor('the tray host', () => {
      // A tray host that gave up (the display was not ready for it) is started again.
      if (trayer.exitCode !== null || trayer.signalCode !== null) trayer = startTrayer();
      return execFileSync('xdotool', ['search', '--classname', 'panel'], { env, encoding: 'utf8' }).trim().length > 0;
    }, { timeoutMs: 30000, intervalMs: 200 });
  } catch (e) {
    trayer.kill('SIGTERM');
    xvfb.kill('SIGTERM');
    throw new Error(`${e.message}\ntrayer: ${trayerErrors}`);
  }
  return {
    display,
    async stop() {
      for (const p of [trayer, xvfb]) await endProcess(p);
    },
  };
}

// Ends a child process this harness started and waits for it to go.
async function endProcess(p) {
  if (p && p.exitCode === null && p.signalCode === null) {
    p.kill('SIGTERM');
    await once(p, 'exit');
  }
}

// Fresh per-user directories: what a new user of this machine would have.
export function newUser() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-shell-'));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    data: path.join(root, 'data'),
    runtime: path.join(root, 'run'),
    config: path.join(root, 'config'),
    cache: path.join(root, 'cache'),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  dirs.appData = path.join(dirs.data, 'com.morlek.dev');
  dirs.logs = path.join(dirs.appData, 'logs');
  return dirs;
}

export function userEnv(user, display, extra = {}) {
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: user.home,
    XDG_DATA_HOME: user.data,
    XDG_RUNTIME_DIR: user.runtime,
    XDG_CONFIG_HOME: user.config,
    XDG_CACHE_HOME: user.cache,
    QT_QPA_PLATFORM: 'xcb',
    LANG: 'C.UTF-8',
    ...extra,
  };
  // Chromium refuses to run as root inside its sandbox.
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  delete env.WAYLAND_DISPLAY;
  return env;
}

// A private D-Bus session with a Secret Service (gnome-keyring's secrets
// component, its login keyring unlocked with a password made here) for one
// user; keyrings are kept under the user's data directory. Shells started
// with `env` use it; it outlives them until stop(), so a restarted shell
// finds what an earlier one stored.
export async function startSecretService(user) {
  const env = userEnv(user, process.env.DISPLAY ?? '', {});
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1', `--address=unix:path=${path.join(user.runtime, 'bus')}`], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let address = '';
  bus.stdout.setEncoding('utf8');
  bus.stdout.on('data', (d) => (address += d));
  const stopBus = () => endProcess(bus);
  let keyring;
  try {
    await waitFor('the session bus address', () => {
      if (bus.exitCode !== null) throw new Error('dbus-daemon ended');
      return address.includes('\n');
    }, { timeoutMs: 20000 });
    env.DBUS_SESSION_BUS_ADDRESS = address.trim();
    keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
      env,
      stdio: ['pipe', 'ignore', 'pipe'],
    });
    let keyringErrors = '';
    keyring.stderr.setEncoding('utf8');
    keyring.stderr.on('data', (d) => (keyringErrors += d));
    keyring.stdin.end(crypto.randomBytes(18).toString('base64'));
    await waitFor('the Secret Service on the session bus', () => {
      if (keyring.exitCode !== null) throw new Error(`gnome-keyring-daemon ended: ${keyringErrors}`);
      const answer = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' });
      return /boolean true/.test(answer);
    }, { timeoutMs: 30000 });
  } catch (e) {
    keyring?.kill('SIGTERM');
    await stopBus();
    throw e;
  }
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: env.DBUS_SESSION_BUS_ADDRESS },
    // What the store holds for `key` under the shell's service, read with the system's own tool.
    lookup(key) {
      try {
        return execFileSync('secret-tool', ['lookup', 'server', 'com.morlek.dev', 'user', key], { env, encoding: 'utf8' });
      } catch {
        return null;
      }
    },
    async stop() {
      await endProcess(keyring);
      await stopBus();
    },
  };
}

// Environment of a user session without any D-Bus session bus.
export function withoutSessionBus(user) {
  return { DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(user.runtime, 'no-session-bus')}` };
}

// One line per thread of process `pid`: its name, state and what it waits in.
function threadsOf(pid) {
  try {
    return fs
      .readdirSync(`/proc/${pid}/task`)
      .map((tid) => {
        const read = (f) => {
          try {
            return fs.readFileSync(`/proc/${pid}/task/${tid}/${f}`, 'utf8').trim();
          } catch {
            return '?';
          }
        };
        const stat = read('stat');
        return `${tid} ${read('comm')} ${stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0]} ${read('wchan')}`;
      })
      .join('\n');
  } catch {
    return `process ${pid} is gone`;
  }
}

class Shell {
  constructor(fields) {
    Object.assign(this, fields);
  }

  // Runs window.tavrel.invoke in the page; rejects with the shell's text.
  invoke(command, args) {
    return this.page.evaluate(([c, a]) => window.tavrel.invoke(c, a), [command, args]);
  }

  // Like bridge(), but answers {value} or {error: the rejection's text}.
  attempt(fn, arg) {
    return this.page.evaluate(
      `Promise.resolve().then(() => (${fn.toString()})(window.tavrel, ${JSON.stringify(arg ?? null)}))` +
        `.then((value) => ({ value }), (e) => ({ error: String(e && e.message !== undefined ? e.message : e) }))`,
    );
  }

  // Evaluates `fn(tavrel, arg)` in the page.
  bridge(fn, arg) {
    return this.page.evaluate(`(${fn.toString()})(window.tavrel, ${JSON.stringify(arg ?? null)})`);
  }

  // True when an element matching `selector` is laid out with a size.
  visible(selector) {
    return this.page.evaluate((sel) => {
      const e = document.querySelector(sel);
      if (!e) return false;
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
    }, selector);
  }

  // One request to the shell's test hook (the tray's real actions).
  async hook(request) {
    const socket = net.createConnection(this.hookPath);
    await once(socket, 'connect');
    socket.setEncoding('utf8');
    socket.write(JSON.stringify(request) + '\n');
    let text = '';
    for await (const chunk of socket) {
      text += chunk;
      if (text.includes('\n')) break;
    }
    socket.destroy();
    return JSON.parse(text);
  }

  // The shell's log files (tavrel_<date>_<n>.log), oldest first.
  logFiles() {
    let names;
    try {
      names = fs.readdirSync(this.user.logs);
    } catch {
      return [];
    }
    const key = (name) => {
      const m = /^tavrel_(\d{4}-\d{2}-\d{2})_(\d+)\.log$/.exec(name);
      return m ? `${m[1]} ${m[2].padStart(10, '0')}` : null;
    };
    return names
      .filter((n) => key(n))
      .sort((a, b) => (key(a) < key(b) ? -1 : 1))
      .map((n) => path.join(this.user.logs, n));
  }

  logLines() {
    return this.logFiles().flatMap((file) => fs.readFileSync(file, 'utf8').split('\n').filter(Boolean));
  }

  // Waits `timeoutMs` at most: a shell that does not end fails the test with
  // what each of its threads is waiting in, instead of holding the run until
  // the runner's own limit ends it without a word.
  async exited({ timeoutMs = 60000 } = {}) {
    if (this.process.exitCode !== null || this.process.signalCode !== null) {
      return { code: this.process.exitCode, signal: this.process.signalCode };
    }
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(
        () => reject(new Error(`the shell did not end within ${timeoutMs} ms:\n${threadsOf(this.process.pid)}\n${this.stderr}`)),
        timeoutMs,
      );
    });
    try {
      const [code, signal] = await Promise.race([once(this.process, 'exit'), late]);
      return { code, signal };
    } finally {
      clearTimeout(timer);
    }
  }

  // Helper programs this shell started (the local service, tunnel helpers):
  // they outlive the shell by design and carry its environment, so the
  // test-hook path marks them as this test's own.
  helperPids() {
    const mark = `TAVREL_TEST_HOOK=${this.hookPath}\0`;
    const pids = [];
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry) || Number(entry) === this.process.pid) continue;
      try {
        if (fs.readFileSync(`/proc/${entry}/environ`, 'latin1').includes(mark)) pids.push(Number(entry));
      } catch {
        // gone, or not ours to read
      }
    }
    return pids;
  }

  async stop({ keepUser = false } = {}) {
    await this.browser?.close().catch(() => {});
    await endProcess(this.process);
    for (const pid of this.helperPids()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already ended
      }
    }
    await this.cdpHold?.release();
    if (this.ownDisplay) await this.ownDisplay.stop();
    if (!keepUser && !process.env.TAVREL_KEEP_TEST_FILES) fs.rmSync(this.user.root, { recursive: true, force: true });
  }
}

/**
 * Starts the shell. Options:
 *   display  an existing display from startDisplay() (default: a new one)
 *   user     directories from newUser() (default: a new user)
 *   binary   executable to run (default TAVREL_SHELL)
 *   args     extra command-line arguments
 *   env      extra environment
 *   attach   connect playwright to the page (default true)
 */
export async function startShell(options = {}) {
  const ownDisplay = options.display ? null : await startDisplay();
  const display = options.display ?? ownDisplay;
  const user = options.user ?? newUser();
  const cdp = await reservePort();
  const cdpPort = cdp.port;
  const hookPath = path.join(user.runtime, `hook-${cdpPort}.sock`);
  const child = spawn(options.binary ?? shellBinary, options.args ?? [], {
    cwd: options.cwd ?? user.home,
    env: userEnv(user, display.display, {
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${cdpPort}`,
      TAVREL_TEST_HOOK: hookPath,
      ...(options.env ?? {}),
    }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const shell = new Shell({ process: child, user, display, ownDisplay, cdpPort, cdpHold: cdp, hookPath, stdout: '', stderr: '' });
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => (shell.stdout += d));
  child.stderr.on('data', (d) => (shell.stderr += d));
  if (options.attach === false) return shell;

  try {
    await attach(shell);
    await waitFor('the test hook', () => fs.existsSync(hookPath));
  } catch (e) {
    await shell.stop();
    throw new Error(`${e.message}\n--- shell stdout ---\n${shell.stdout}\n--- shell stderr ---\n${shell.stderr}`);
  }
  return shell;
}

/**
 * Connects playwright to the page of a shell that listens for remote
 * debugging on 127.0.0.1:`cdpPort`, and waits for the start screen. For a
 * shell some other program started: `attachTo({ cdpPort, user })`, where
 * `user` holds the directories it runs with (its logs).
 */
export async function attachTo(fields) {
  const shell = new Shell(fields);
  await attach(shell);
  return shell;
}

async function attach(shell) {
  const { cdpPort } = shell;
  await waitFor('the remote-debugging port', async () => {
    if (shell.process && shell.process.exitCode !== null) throw new Error(`shell exited with ${shell.process.exitCode}: ${shell.stderr}`);
    const r = await fetch(`http://127.0.0.1:${cdpPort}/json/version`);
    return r.ok;
  });
  // noDefaults: Qt WebEngine does not manage browser contexts, so
  // playwright must not try to set the default one up.
  shell.browser = await chromium.connectOverCDP(`http://127.0.0.1:${cdpPort}`, { noDefaults: true });
  shell.page = await waitFor('the page', () => {
    for (const context of shell.browser.contexts()) {
      for (const page of context.pages()) if (page.url().startsWith('tavrel://')) return page;
    }
    return null;
  });
  // Playwright's own visibility checks need a newer Chromium than Qt
  // WebEngine 6.4 carries, so pages are read with plain evaluate.
  await waitFor('the start screen', () => shell.visible('[data-testid=start-page]'));
}

// Copies the shell into a fresh directory so helper programs can be placed
// beside it (the sidecars resolve beside the executable).
export function shellCopyWithHelpers(user, helpers) {
  const dir = path.join(user.root, 'bin');
  fs.mkdirSync(dir, { recursive: true });
  const binary = path.join(dir, 'Tavrel');
  fs.copyFileSync(shellBinary, binary);
  fs.chmodSync(binary, 0o755);
  for (const [name, script] of Object.entries(helpers)) {
    fs.writeFileSync(path.join(dir, name), script, { mode: 0o755 });
  }
  return binary;
}

// X11 facts about a window, read the way a user's tools see them.
export function xWindow(display, title) {
  const env = { ...process.env, DISPLAY: display };
  const ids = execFileSync('xdotool', ['search', '--name', `^${title}$`], { env, encoding: 'utf8' })
    .trim()
    .split('\n')
    .filter(Boolean);
  for (const id of ids) {
    const info = execFileSync('xwininfo', ['-id', id], { env, encoding: 'utf8' });
    const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
    if (!/Map State: IsViewable/.test(info)) continue;
    const props = execFileSync('xprop', ['-id', id], { env, encoding: 'utf8' });
    return {
      id,
      x: num('Absolute upper-left X'),
      y: num('Absolute upper-left Y'),
      width: num('Width'),
      height: num('Height'),
      props,
    };
  }
  return null;
}

// The whole screen as RGB pixels (ImageMagick's import).
export function screenshot(display, file) {
  execFileSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: display } });
  return file;
}

// The colour of one pixel of a PNG, as [r, g, b].
export function pixel(file, x, y) {
  const out = execFileSync('/usr/bin/convert', [file, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-'], {
    encoding: 'utf8',
  });
  const m = /\((\d+),(\d+),(\d+)/.exec(out.split('\n')[1] ?? '');
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

// The centre of the shell's icon in the tray host, in screen coordinates.
export function trayIconCentre(display) {
  const env = { ...process.env, DISPLAY: display };
  const panel = execFileSync('xdotool', ['search', '--classname', 'panel'], { env, encoding: 'utf8' }).trim().split('\n')[0];
  const tree = execFileSync('xwininfo', ['-tree', '-id', panel], { env, encoding: 'utf8' });
  const m = /\("[^"]*" "com\.morlek\.dev"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(tree);
  if (!m) return null;
  const [w, h, x, y] = m.slice(1).map(Number);
  return { x: x + Math.floor(w / 2), y: y + Math.floor(h / 2) };
}

// Mouse and keyboard through the X server, as a user's hands would.
export function xdo(display, ...args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
}
