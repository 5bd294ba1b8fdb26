// The page bridge belongs to the shell's own pages alone: the window never
// leaves the embedded origin, whoever asks it to (a debugging tool, a link,
// the page's script), and web links a user clicks go to the user's browser
// instead. (That a document of another origin gets no answer from the bridge
// is shown without a display in framework_test.cpp.)

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { newUser, startDisplay, startShell, waitFor, xdo, xWindow } from './harness.mjs';

let display;
let shell;
let server;
let origin;
const served = [];
let opened;

// The user's default browser is a recorder that xdg-open finds through the
// user's own choice for web addresses; it fetches nothing.
function userWithRecordingBrowser() {
  const user = newUser();
  opened = path.join(user.root, 'opened.txt');
  const browser = path.join(user.root, 'browser.sh');
  fs.writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(user.data, 'applications'), { recursive: true });
  fs.writeFileSync(
    path.join(user.data, 'applications', 'recording-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recording browser\nExec=${browser} %u\n`,
  );
  fs.writeFileSync(
    path.join(user.config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\nx-scheme-handler/https=recording-browser.desktop\n',
  );
  return user;
}

const openedLinks = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);

before(async () => {
  // A loopback web server: a request reaching it is a navigation that got out.
  server = http.createServer((req, res) => {
    served.push(req.url);
    res.setHeader('content-type', 'text/html');
    res.end('<!doctype html><title>outside</title><p>outside</p>');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  origin = `http://127.0.0.1:${server.address().port}`;
  display = await startDisplay();
  shell = await startShell({ display, user: userWithRecordingBrowser(), env: { XDG_CURRENT_DESKTOP: '' } });
});
after(async () => {
  await shell?.stop();
  await display?.stop();
  server?.close();
});

// The window still shows the embedded page, and its bridge answers.
async function stillHome(what) {
  assert.equal(await shell.page.evaluate(() => location.origin + ' ' + typeof window.tavrel), 'tavrel://localhost object', what);
  assert.equal(await shell.bridge((t) => t.app.getVersion()), '1.3.31', what);
}

const refusals = () => shell.logLines().filter((l) => l.includes('the window stays on its own page'));

test('the window refuses to leave the embedded origin, whoever asks', async () => {
  const cdp = await shell.page.context().newCDPSession(shell.page);
  // Over the debugging port, as a tool would: nothing is fetched or opened.
  for (const url of [`${origin}/typed`, 'file:///etc/hostname', 'data:text/html,<p>data</p>']) {
    await assert.rejects(shell.page.goto(url, { timeout: 20000 }), /ERR_ABORTED/, url);
    const navigated = await cdp.send('Page.navigate', { url });
    assert.equal(navigated.errorText, 'net::ERR_ABORTED', url);
    await stillHome(`debugging port ${url}`);
  }
  await cdp.detach();
  const logged = refusals().map((l) => l.replace(/^.*\[app\]\[INFO\] /, ''));
  for (const scheme of ['http:', 'file:', 'data:']) {
    assert.ok(logged.includes(`the window stays on its own page: navigation to a ${scheme} address refused`), scheme);
  }
  assert.deepEqual(served, []);
  assert.deepEqual(openedLinks(), []);
});

test('web links go to the default browser instead: clicked, in a new window, or followed by the script', async () => {
  const win = await waitFor('the main window', () => xWindow(display.display, 'Tavrel客户端'));
  // One link at a time, placed over the page and clicked with the mouse.
  const click = async (href, target) => {
    await shell.page.evaluate(
      ([h, t]) => {
        const a = document.createElement('a');
        a.id = 'probe-link';
        a.href = h;
        if (t) a.target = t;
        a.textContent = 'link';
        a.style.cssText = 'position:fixed;left:300px;top:250px;width:200px;height:100px;display:block;z-index:99999;background:#fff';
        document.body.appendChild(a);
      },
      [href, target ?? ''],
    );
    xdo(display.display, 'mousemove', String(win.x + 400), String(win.y + 300), 'click', '1');
    await shell.page.evaluate(() => document.getElementById('probe-link').remove());
  };
  await click(`${origin}/same-window`);
  await click(`${origin}/new-window`, '_blank');
  await shell.page.evaluate((u) => {
    location.href = u;
  }, `${origin}/from-script`);
  const expected = [`${origin}/from-script`, `${origin}/new-window`, `${origin}/same-window`];
  await waitFor('the browser to be handed the three web links', () => openedLinks().length >= expected.length);
  assert.deepEqual(openedLinks().sort(), expected);
  await stillHome('after the links');
  assert.deepEqual(served, []);
});
