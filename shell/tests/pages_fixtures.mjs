// Fixtures for the tests of the working pages (applications, gateways,
// settings, certificate) in the real shell, on top of the session fixtures:
// the pages' demo organisation with gateway addresses of this run's own, a
// stand-in for the desktop's browser that only writes down what it was
// asked to open, the way through the login page, and reading and driving
// the page the way a user does.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomInt } from 'node:crypto';
import { screenshot, waitFor } from './harness.mjs';
import { click, reachLogin, route, seedControllers, startController, startSessionShell } from './session_fixtures.mjs';

const sourceDir = process.env.TAVREL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
export const pagesDataFile = path.join(sourceDir, 'testing/controller/demo-pages.json');

const freshLoopback = () => `127.${randomInt(1, 255)}.${randomInt(0, 256)}.${randomInt(2, 255)}`;

/**
 * The pages' demo organisation with a gateway address of this run's own for
 * each gateway (the controller answers their reachability ports, which other
 * runs on this machine must not share). `patch` is merged over it.
 */
export function pagesData(dir, patch = {}) {
  const base = JSON.parse(fs.readFileSync(pagesDataFile, 'utf8'));
  const gateways = base.gateways.map((g) => {
    const ip = freshLoopback();
    const swap = (text) => (typeof text === 'string' ? text.split(g.ip).join(ip) : text);
    return { ...g, ip, config: swap(g.config), endPoint: swap(g.endPoint) };
  });
  const file = path.join(dir, 'organisation.json');
  fs.writeFileSync(file, JSON.stringify({ extends: pagesDataFile, gateways, ...patch }));
  return { file, gateways };
}

/**
 * A directory holding `xdg-open`, the program through which the shell hands
 * links to the desktop's browser; this one only appends each link to a file.
 */
export function fakeBrowser(dir) {
  const bin = path.join(dir, 'browser-bin');
  fs.mkdirSync(bin, { recursive: true });
  const opened = path.join(dir, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  return {
    path: `${bin}:${process.env.PATH}`,
    opened: () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
  };
}

/** Calls the controller's control interface. */
export async function admin(ctl, method, target, body) {
  const r = await fetch(`${ctl.admin}${target}`, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await r.json();
  if (!r.ok) throw new Error(`${method} ${target}: ${JSON.stringify(json)}`);
  return json;
}

/** Method frames the controller received, by controller method name (custom methods by their real name). */
export async function framesOf(ctl, name) {
  const { frames } = await ctl.records();
  return frames.filter((f) => {
    const b = f.body ?? {};
    if (b.method === name) return true;
    return (b.method === 'client.CustomMethodExec' || b.method === 'client.CustomMethodExecNoToken') && b.realMethod === name;
  });
}

/** Normalised text of the first element matching `selector` (runs of blanks read as one). */
export function textOf(shell, selector) {
  return shell.page.evaluate((sel) => {
    const e = document.querySelector(sel);
    return e ? e.textContent.replace(/\s+/g, ' ').trim() : null;
  }, selector);
}

/** Clicks the visible element matching `selector` whose text, without blanks, is `text`. */
export async function clickText(shell, text, selector = 'button') {
  await waitFor(`"${text}" to show`, () =>
    shell.page.evaluate(
      ([t, sel]) => {
        const e = [...document.querySelectorAll(sel)].find((x) => {
          const r = x.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && x.textContent.replace(/\s+/g, '') === t;
        });
        if (!e) return false;
        e.click();
        return true;
      },
      [text, selector],
    ),
  );
}

/** Whether the visible button labelled `text` is disabled (null: no such button). */
export function buttonDisabled(shell, text) {
  return shell.page.evaluate((t) => {
    const b = [...document.querySelectorAll('button')].find((x) => x.textContent.replace(/\s+/g, '') === t && x.getBoundingClientRect().width > 0);
    return b ? b.disabled : null;
  }, text);
}

/** Types into the input matching `selector` as a keyboard would, replacing what it held. */
export async function typeInto(shell, selector, text) {
  await waitFor(`${selector} to show`, () => shell.visible(selector));
  await shell.page.evaluate((sel) => {
    const e = document.querySelector(sel);
    e.focus();
    e.select();
  }, selector);
  if (text === '') await shell.page.keyboard.press('Backspace');
  else await shell.page.keyboard.insertText(text);
}

/** Texts of the component library's transient messages on screen now. */
export function messages(shell) {
  return shell.page.evaluate(() => [...document.querySelectorAll('.ant-message-notice')].map((e) => e.textContent.trim()));
}

/** Waits for a transient message with `text`. */
export function waitMessage(shell, text) {
  return waitFor(`message "${text}"`, async () => (await messages(shell)).includes(text));
}

/** The form field error texts shown now. */
export function fieldErrors(shell) {
  return shell.page.evaluate(() => [...document.querySelectorAll('.ant-form-item-explain-error')].map((e) => e.textContent.trim()));
}

const shotDir = () => {
  const dir = path.join(process.env.TAVREL_BINARY_DIR ?? os.tmpdir(), 'page-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
};

/** The whole X screen, as the user sees the window, saved under the build's page-screenshots. */
export function snapshot(shell, name) {
  return screenshot(shell.display.display, path.join(shotDir(), `${name}.png`));
}

/**
 * A logged-in session on the pages' demo organisation: controller, shell
 * with the browser stand-in, controller chosen, user logged in, main page
 * shown. `patch` changes the organisation.
 */
export async function loggedIn({ account = 'demo', password = 'Demo1234', patch } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-pages-'));
  const data = pagesData(dir, patch);
  const browser = fakeBrowser(dir);
  // These tests are about the pages, not the tunnel: stand-ins for the tunnel
  // helpers write down how they were called and bring nothing up.
  const vpnCalls = path.join(dir, 'vpn-calls.txt');
  const helpers = {
    vpn: `#!/bin/sh\necho "$@" >> '${vpnCalls}'\n`,
    v2ray: '#!/bin/sh\nexit 0\n',
  };
  const ctl = await startController({ data: data.file });
  let shell;
  try {
    shell = await startSessionShell({ env: { PATH: browser.path }, helpers });
    await seedControllers(shell, [ctl.url]);
    await reachLogin(shell);
    await logIn(shell, account, password);
  } catch (e) {
    await shell?.stop();
    await ctl.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  return {
    ctl,
    shell,
    browser,
    dir,
    /** The tunnel helper's calls so far, one argument list a line. */
    vpnCalls: () => (fs.existsSync(vpnCalls) ? fs.readFileSync(vpnCalls, 'utf8').split('\n').filter(Boolean) : []),
    gateways: data.gateways,
    async stop() {
      await shell.stop();
      await ctl.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** Logs in on the login page and waits for the main page. */
export async function logIn(shell, account, password) {
  await typeInto(shell, '[data-testid=login-account]', account);
  await typeInto(shell, '[data-testid=login-password]', password);
  await click(shell, '[data-testid=login-submit]');
  await waitFor('the main page', async () => (await route(shell)) === '/main', { timeoutMs: 60000 });
}

export { click, route };
