// The real local service `client`, as the page will use it: started through
// the sidecar mechanism, reached through the websocket plug-in (whose
// handshake the service's origin rule accepts), and its sudden end reported
// to the page with the text the page reconnects on. The page's frames are
// sealed and opened by the shell's channel cipher.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { reservePort, newUser, shellCopyWithHelpers, startShell, waitFor } from './harness.mjs';

const PEER_RESET = 'IO error: 远程主机强迫关闭了一个现有的连接。 (os error 10054)';
const client = process.env.TAVREL_CLIENT;

// Ends a local service the test started, if it still runs: one that already
// ended must not keep the clean-up from stopping the shell (a shell left
// running holds the test open until its time-out).
function endIfRunning(pid) {
  try {
    if (pid) process.kill(pid, 'SIGKILL');
  } catch (e) {
    if (e.code !== 'ESRCH') throw e;
  }
}

test('the local service starts beside the shell, accepts the shell websocket and its end is a reset', { skip: !client && 'no client build' }, async () => {
  const user = newUser();
  const binary = shellCopyWithHelpers(user, { client: fs.readFileSync(client) });
  const shell = await startShell({ user, binary, env: { TAVREL_DEPLOYMENT: process.env.TAVREL_DEPLOYMENT } });
  let pid;
  const reserved = await reservePort();
  try {
    const port = reserved.port;
    pid = await shell.bridge((t, p) => t.shell.spawn('sidecar/client', ['-port', String(p)]), port);
    await waitFor('the local service', () => fetch(`http://127.0.0.1:${port}/ping`).then((r) => r.ok));
    const opened = await shell.attempt(async (t, p) => {
      window.__frames = [];
      window.__port = p;
      const ws = await t.websocket.connect(`ws://localhost:${p}/dll`);
      ws.addListener((m) => window.__frames.push(m));
      return ws.id;
    }, port);
    assert.equal(typeof opened.value, 'number', JSON.stringify(opened));

    // One request sealed by the shell's channel cipher, answered by the
    // service, and its reply opened by the shell again.
    const reqId = crypto.randomUUID();
    const reply = await shell.bridge(async (t, id) => {
      const ws = await t.websocket.connect(`ws://localhost:${window.__port}/dll`);
      const text = new Promise((resolve) => ws.addListener((m) => m.type === 'Text' && resolve(m.data)));
      await ws.send(await t.channel.seal(JSON.stringify({ method: 'DllVersion', reqId: id, body: '{}' })));
      const opened = JSON.parse(await t.channel.open(await text));
      await ws.disconnect();
      return opened;
    }, reqId);
    assert.equal(reply.method, 'DllVersion');
    assert.equal(reply.reqId, reqId);
    assert.equal(reply.data.code, 0);
    assert.equal(typeof reply.data.data, 'string');

    process.kill(pid, 'SIGKILL');
    pid = undefined;
    const frames = await waitFor('the reset', () =>
      shell.page.evaluate(() => (window.__frames.length ? window.__frames : null)),
    );
    assert.deepEqual(frames, [PEER_RESET]);
  } finally {
    await reserved.release();
    endIfRunning(pid);
    await shell.stop();
  }
});

test('from the build tree the shell and the local service beside it find the deployment on their own', { skip: !client && 'no client build' }, async () => {
  // The build's own shell, with the local service the build placed beside it.
  const shell = await startShell({ env: { TAVREL_DEPLOYMENT: '' } });
  let pid;
  try {
    const port = await shell.invoke('get_available_port');
    pid = await shell.bridge((t, p) => t.shell.spawn('sidecar/client', ['-port', String(p)]), port);
    await waitFor('the local service', () => fetch(`http://127.0.0.1:${port}/ping`).then((r) => r.ok));
    // Both read the same channel key: a sealed request is answered and opens.
    const reply = await shell.bridge(async (t, p) => {
      const ws = await t.websocket.connect(`ws://localhost:${p}/dll`);
      const text = new Promise((resolve) => ws.addListener((m) => m.type === 'Text' && resolve(m.data)));
      await ws.send(await t.channel.seal(JSON.stringify({ method: 'DllVersion', reqId: 'r1', body: '{}' })));
      const opened = JSON.parse(await t.channel.open(await text));
      await ws.disconnect();
      return opened;
    }, port);
    assert.equal(reply.reqId, 'r1');
    assert.equal(reply.data.code, 0);
  } finally {
    endIfRunning(pid);
    await shell.stop();
  }
});

test('a shell without a deployment ends at once with one line that names the file', async () => {
  const user = newUser();
  const binary = shellCopyWithHelpers(user, {});
  const shell = await startShell({ user, binary, env: { TAVREL_DEPLOYMENT: '' }, attach: false });
  try {
    const { code } = await shell.exited();
    await waitFor("the end of the shell's standard error", () => shell.process.stderr.readableEnded, { timeoutMs: 30000 });
    assert.equal(code, 1);
    const lines = shell.stderr.split('\n').filter((l) => l.includes('deployment'));
    assert.deepEqual(lines, [`Tavrel cannot start: deployment settings ${binary.replace(/Tavrel$/, 'deployment.json')}: cannot be opened`]);
  } finally {
    await shell.stop();
  }
});
