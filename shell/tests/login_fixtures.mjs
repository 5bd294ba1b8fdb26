// Small steps of the login tests in the real shell: typing into the page's
// inputs, reading what it shows, the controller's control interface, and a
// one-time code computed outside the product's own code.

import { createHmac } from 'node:crypto';
import { waitFor } from './harness.mjs';
import { click, goTo, reachLogin, route } from './session_fixtures.mjs';

export { click, goTo, reachLogin, route };

/** Types `text` into the input matched by `selector` as a user's edit would reach React. */
export async function fill(shell, selector, text) {
  await waitFor(`${selector} to show`, () => shell.visible(selector));
  await shell.page.evaluate(
    ([sel, value]) => {
      const input = document.querySelector(sel);
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      input.focus();
      setter.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
    [selector, text],
  );
}

/** The text of the first element matched by `selector`, or null. */
export const text = (shell, selector) =>
  shell.page.evaluate((sel) => document.querySelector(sel)?.textContent ?? null, selector);

/** The value of the input matched by `selector`, or null. */
export const value = (shell, selector) =>
  shell.page.evaluate((sel) => document.querySelector(sel)?.value ?? null, selector);

/** Waits until the element's text equals (or, for a RegExp, matches) `want`. */
export function waitText(shell, selector, want, opts) {
  return waitFor(`${selector} to read ${want}`, async () => {
    const t = await text(shell, selector);
    return t !== null && (want instanceof RegExp ? want.test(t) : t === want) ? t : null;
  }, opts);
}

/** Texts of the transient messages on screen, by style ("error", "success"). */
export const messages = (shell, kind) =>
  shell.page.evaluate(
    (k) => [...document.querySelectorAll(`.ant-message-${k}`)].map((e) => e.textContent),
    kind,
  );

/** Waits for a transient message of that style holding `want`. */
export const waitMessage = (shell, kind, want) =>
  waitFor(`a ${kind} message "${want}"`, async () => (await messages(shell, kind)).some((t) => t.includes(want)));

/** The controller's control interface. */
export async function admin(ctl, method, target, body) {
  const r = await fetch(`${ctl.admin}${target}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await r.json();
  if (!r.ok) throw new Error(`${method} ${target}: ${JSON.stringify(answer)}`);
  return answer;
}

/** Changes the controller's organisation with `edit(data)`. */
export async function editData(ctl, edit) {
  const data = await admin(ctl, 'GET', '/data');
  edit(data);
  await admin(ctl, 'POST', '/data', data);
}

// RFC 4648 Base32 and RFC 6238 (SHA-1, 30 s, 6 digits), written here so that
// the test does not lean on the code it tests.
export function totp(secret, at = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret.replace(/\s/g, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 1000 / 30)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const offset = mac[mac.length - 1] & 0xf;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).padStart(6, '0');
}

/** Logs in through the form and waits for the route `to`. */
export async function loginThroughForm(shell, account, password, { to = '/main', remember = false } = {}) {
  await fill(shell, '[data-testid=login-account]', account);
  await fill(shell, '[data-testid=login-password]', password);
  const checked = await shell.page.evaluate(() => document.querySelector('[data-testid=login-remember]').checked);
  if (checked !== remember) await click(shell, '[data-testid=login-remember]');
  await click(shell, '[data-testid=login-submit]');
  if (to) await waitFor(`route ${to}`, async () => (await route(shell)) === to, { timeoutMs: 60000 });
}

/** Back to the start page and on to the login page again, as a user would. */
export async function backToLogin(shell) {
  await goTo(shell, '/');
  await waitFor('the start page', () => shell.visible('[data-testid=start-page]'));
  await reachLogin(shell);
  await waitFor('the login form', () => shell.visible('[data-testid=login-account]'));
}

/**
 * A Secret Service of the test's own: a private D-Bus session bus with
 * gnome-keyring's secrets component, its keyring under the user's data
 * directory and unlocked with a password made here. Answers the environment
 * a program needs to reach it, and stop().
 */
export async function startSecretService(user) {
  const { spawn, execFileSync } = await import('node:child_process');
  const { randomBytes } = await import('node:crypto');
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: user.home, XDG_DATA_HOME: user.data, XDG_RUNTIME_DIR: user.runtime },
  });
  let out = '';
  bus.stdout.setEncoding('utf8').on('data', (d) => (out += d));
  const address = await waitFor('the session bus', () => (out.includes('\n') ? out.trim() : null), { timeoutMs: 20000 });
  const env = { DBUS_SESSION_BUS_ADDRESS: address };
  const keyringEnv = { ...process.env, ...env, HOME: user.home, XDG_DATA_HOME: user.data, XDG_RUNTIME_DIR: user.runtime };
  // Starts the daemon on this bus and answers once it is registered there.
  execFileSync('gnome-keyring-daemon', ['-r', '-d', '--unlock', '--components=secrets'], {
    input: randomBytes(12).toString('hex'),
    env: keyringEnv,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  return {
    env,
    async stop() {
      if (bus.exitCode === null && bus.signalCode === null) {
        bus.kill('SIGTERM');
        await new Promise((r) => bus.once('exit', r));
      }
    },
  };
}

/** Files under `dir` (recursively) whose bytes hold `needle`. */
export async function filesHolding(dir, needle) {
  const fs = await import('node:fs');
  const path = await import('node:path');
  const bytes = Buffer.from(needle, 'utf8');
  const found = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) {
        try {
          if (fs.readFileSync(p).includes(bytes)) found.push(p);
        } catch {
          // a socket or a file that went away
        }
      }
    }
  };
  walk(dir);
  return found;
}

/** Runs `step`; a failure carries the shell's last log lines, which tell what the page did. */
export async function explained(shell, step) {
  try {
    return await step();
  } catch (e) {
    e.message += `\n--- last lines of the shell's log ---\n${shell.logLines().slice(-40).join('\n')}`;
    throw e;
  }
}
