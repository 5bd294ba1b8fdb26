// Shared fixtures for tests of the page's flows in the real shell: the
// reference controller on a loopback address of its own, a shell with its
// helper programs beside it, controller entries, and the way to the login
// page. Used by the session, login and page tests alike.
//
//   const ctl = await startController();
//   const shell = await startSessionShell();
//   await seedControllers(shell, [ctl.url]);
//   await reachLogin(shell);
//   ...
//   await shell.stop(); await ctl.stop();

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { randomInt } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { newUser, shellBinary, shellCopyWithHelpers, startShell, waitFor } from './harness.mjs';

const binaryDir = process.env.TAVREL_BINARY_DIR;
export const deployment = process.env.TAVREL_DEPLOYMENT;
export const refctlBinary =
  process.env.TAVREL_REFCTL ?? (binaryDir ? path.join(binaryDir, 'testing/controller/tavrel-refctl') : undefined);

/** The helper programs that ship beside the shell and exist in this build. */
export function builtHelpers() {
  const dir = path.dirname(shellBinary);
  const helpers = {};
  for (const name of ['client', 'vpn', 'v2ray']) {
    const file = path.join(dir, name);
    if (fs.existsSync(file)) helpers[name] = fs.readFileSync(file);
  }
  return helpers;
}

/**
 * Starts the reference controller on a fresh loopback address (the knock goes
 * to its fixed port, so tests running side by side each need an address of
 * their own). Resolves once it listens.
 */
export async function startController({ data, extraArgs = [] } = {}) {
  if (!refctlBinary || !fs.existsSync(refctlBinary)) throw new Error('no reference controller in this build');
  const addr = `127.${randomInt(1, 255)}.${randomInt(0, 256)}.${randomInt(1, 255)}`;
  // Free ports, not the demo's fixed ones.
  const args = ['--addr', addr, '--port', '0', '--admin-port', '0', '--deployment', deployment, ...extraArgs];
  if (data) args.push('--data', data);
  const child = spawn(refctlBinary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
  const ready = await waitFor('the reference controller', () => {
    if (child.exitCode !== null) throw new Error(`tavrel-refctl exited ${child.exitCode}: ${stderr}`);
    const line = stdout.split('\n').find((l) => l.includes('"listening"'));
    return line ? JSON.parse(line) : null;
  }, { timeoutMs: 30000 });
  const admin = `http://${ready.admin}`;
  return {
    addr,
    /** The address a user types: control host and port. */
    url: ready.control,
    host: ready.control.split(':')[0],
    port: Number(ready.control.split(':')[1]),
    admin,
    process: child,
    /** The controller's log of requests it received. */
    records: () => fetch(`${admin}/records`).then((r) => r.json()),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
    },
  };
}

/**
 * A shell run from a directory of its own with this build's helpers beside
 * it, so that the page starts the real local service.
 */
export async function startSessionShell(options = {}) {
  const user = options.user ?? newUser();
  const binary = shellCopyWithHelpers(user, { ...builtHelpers(), ...(options.helpers ?? {}) });
  const shell = await startShell({
    ...options,
    user,
    binary,
    env: { TAVREL_DEPLOYMENT: deployment, ...(options.env ?? {}) },
  });
  shell.binDir = path.dirname(binary);
  return shell;
}

/** The route the page shows (the part after "#"). */
export const route = (shell) => shell.page.evaluate(() => window.location.hash.replace(/^#/, '') || '/');

/** Goes to a route the way a link inside the page does. */
export async function goTo(shell, to) {
  await shell.page.evaluate((r) => {
    window.location.hash = r;
  }, to);
  await waitFor(`route ${to}`, async () => (await route(shell)) === to);
}

/**
 * Stores controller entries as the controller list page does, and shows the
 * start page afresh so that it reads them.
 */
export async function seedControllers(shell, urls, { current } = {}) {
  await shell.page.evaluate(
    ([list, cur]) => {
      const entries = list.map((url, i) => ({ id: `seed${String(i).padStart(17, '0')}`, url, remark: '' }));
      localStorage.setItem('controller', JSON.stringify(entries));
      if (cur === undefined) localStorage.removeItem('current-controller');
      else localStorage.setItem('current-controller', JSON.stringify(cur));
    },
    [urls, current],
  );
  await goTo(shell, '/settings/controller');
  await waitFor('the controller page', () => shell.visible('[data-testid=controller-page]'));
  await goTo(shell, '/');
  await waitFor('the start page', () => shell.visible('[data-testid=start-page]'));
}

/** Clicks an element found by CSS selector (playwright's own checks need a newer engine). */
export async function click(shell, selector) {
  await waitFor(`${selector} to show`, () => shell.visible(selector));
  await shell.page.evaluate((sel) => document.querySelector(sel).click(), selector);
}

/** Presses "下一步" on the start page and waits for the login page. */
export async function reachLogin(shell, { timeoutMs = 60000 } = {}) {
  await click(shell, '[data-testid=start-next]');
  try {
    await waitFor('the login page', async () => (await route(shell)) === '/login', { timeoutMs });
  } catch (e) {
    // What the page and the shell did meanwhile explains a start page that stayed.
    throw new Error(`${e.message}\n--- last shell log lines ---\n${shell.logLines().slice(-25).join('\n')}`);
  }
}

/** Process ids of running programs whose executable is `file`. */
export function pidsOf(file) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === file) out.push(Number(entry));
    } catch {
      // gone, or a kernel thread
    }
  }
  return out;
}

/** The local service's port, read from its command line ("-port N"). */
export function servicePorts(shell) {
  return pidsOf(path.join(shell.binDir, 'client')).map((pid) => {
    const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return { pid, port: Number(args[args.indexOf('-port') + 1]) };
  });
}

// Five seconds after each connect begins the main page looks at the tunnel
// once more, logs "res===>" with what it found, and when the tunnel is not
// up takes it down and connects again.

/** How many of those looks the shell has logged so far. */
export const selfHealLooks = (shell) => shell.logLines().filter((l) => l.includes('res===>')).length;

/**
 * Waits for the look after the first `seenBefore`. `up` is what it found;
 * `after()` reads the log lines written since it, where its repeat shows.
 */
export async function selfHealLook(shell, seenBefore = 0) {
  const at = await waitFor('the self-heal look', () => {
    const lines = shell.logLines();
    let seen = 0;
    const i = lines.findIndex((l) => l.includes('res===>') && seen++ === seenBefore);
    return i >= 0 ? { line: lines[i], i } : null;
  }, { timeoutMs: 30000 });
  return { up: at.line.includes('res===>true'), after: () => shell.logLines().slice(at.i + 1) };
}
