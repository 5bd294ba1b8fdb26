// Remembered passwords through the page (window.tavrel.secrets): kept by the
// Secret Service of the user's D-Bus session, found again after a restart of
// the shell, and never written to a file of the user's; where no Secret
// Service is reachable nothing is kept and the page goes on without it.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { newUser, startDisplay, startSecretService, startShell, withoutSessionBus } from './harness.mjs';

let display;

before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

// Every file below `dir` that holds `needle`'s UTF-8 bytes.
function filesHolding(dir, needle) {
  const bytes = Buffer.from(needle, 'utf8');
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    if (!entry.isFile()) continue;
    let content;
    try {
      content = fs.readFileSync(file);
    } catch {
      continue; // a socket or a file that went away meanwhile
    }
    if (content.includes(bytes)) found.push(file);
  }
  return found;
}

const secretsOf = (shell) => ({
  get: (key) => shell.bridge((t, k) => t.secrets.get(k), key),
  set: (key, value) => shell.bridge((t, a) => t.secrets.set(a.key, a.value), { key, value }),
  delete: (key) => shell.bridge((t, k) => t.secrets.delete(k), key),
});

test('a remembered password is kept by the Secret Service, found after a restart, and in no file', async () => {
  const user = newUser();
  const service = await startSecretService(user);
  const password = `密码-${crypto.randomBytes(12).toString('base64url')}`;
  const other = `other-${crypto.randomBytes(12).toString('base64url')}`;
  let shell;
  try {
    shell = await startShell({ display, user, env: service.env });
    let secrets = secretsOf(shell);
    assert.equal(await secrets.get('user1'), null);
    assert.equal(await secrets.set('user1', password), true);
    assert.equal(await secrets.set('user2', other), true);
    assert.equal(await secrets.get('user1'), password);
    // The system's own tool finds it in the store under the shell's service.
    assert.equal(service.lookup('user1'), password);
    assert.equal(await secrets.delete('user2'), null);
    assert.equal(await secrets.get('user2'), null);
    assert.equal(service.lookup('user2'), null);
    assert.equal(await secrets.delete('user2'), null); // quiet when there is none

    await shell.stop({ keepUser: true });
    shell = await startShell({ display, user, env: service.env });
    secrets = secretsOf(shell);
    assert.equal(await secrets.get('user1'), password);
    assert.equal(await secrets.get('user2'), null);
    assert.equal(await shell.page.evaluate((p) => JSON.stringify(localStorage).includes(p), password), false);
    await shell.stop({ keepUser: true });
    shell = null;

    // Nothing of the user's holds it: data directory (stores, logs, the web
    // view's storage, the keyring's own encrypted file), home, config, cache.
    assert.deepEqual(filesHolding(user.root, password), []);
    assert.deepEqual(filesHolding(user.root, other), []);
  } finally {
    await shell?.stop({ keepUser: true });
    await service.stop();
    fs.rmSync(user.root, { recursive: true, force: true });
  }
});

test('without a Secret Service nothing is kept, one line says so, and the page goes on', async () => {
  const user = newUser();
  const password = `pw-${crypto.randomBytes(12).toString('base64url')}`;
  const shell = await startShell({ display, user, env: withoutSessionBus(user) });
  try {
    const secrets = secretsOf(shell);
    assert.equal(await secrets.set('user1', password), false);
    assert.equal(await secrets.get('user1'), null);
    assert.equal(await secrets.delete('user1'), null);
    assert.equal(await shell.bridge((t) => t.app.getVersion()), '1.3.31');
    const lines = shell.logLines().filter((l) => l.includes('secrets:'));
    assert.equal(lines.filter((l) => l.includes('[app][WARN] secrets: no protected store kept user1, so it is not remembered')).length, 1, lines.join('\n'));
    await shell.stop({ keepUser: true });
    assert.deepEqual(filesHolding(user.root, password), []);
  } finally {
    await shell.stop();
  }
});
