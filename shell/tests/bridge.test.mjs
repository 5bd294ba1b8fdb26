// The page's surface (window.tavrel) through the real page: commands,
// events, store, log sink, websocket client, file area, downloads, helper
// programs and links.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { newUser, shellCopyWithHelpers, startDisplay, startShell, waitFor, xdo } from './harness.mjs';

const PEER_RESET = 'IO error: 远程主机强迫关闭了一个现有的连接。 (os error 10054)';
let display;
let shell;

before(async () => {
  display = await startDisplay();
  const user = newUser();
  // Helpers beside a copy of the shell: each records how it was started.
  const recorder = (name) =>
    `#!/bin/sh\nprintf '%s\\n' "$@" > "$(dirname "$0")/${name}.args"\nprintf 'out:%s' "$*"\nprintf 'Download \\317\\302\\324\\330' >&2\nexit 3\n`;
  const binary = shellCopyWithHelpers(user, { vpn: recorder('vpn'), v2ray: recorder('v2ray'), client: recorder('client') });
  shell = await startShell({ display, user, binary });
  shell.binDir = path.dirname(binary);
});
after(async () => {
  await shell?.stop();
  await display?.stop();
});

// The rejection's text as the page sees it, or "resolved ..." when it was not refused.
const call = async (fn, arg) => {
  const r = await shell.attempt(fn, arg);
  return 'error' in r ? r.error : `resolved ${JSON.stringify(r.value)}`;
};
const invoke = (command, args) => call((t, a) => t.invoke(a.command, a.args), { command, args });

test('commands: unknown names and bad arguments are refused with texts that name them', async () => {
  assert.equal(await invoke('get_version'), 'command get_version not found');
  assert.equal(await invoke('Upgrade', { filepath: '/x' }), 'command Upgrade not found');
  for (const [command, args, key] of [
    ['find_process', {}, 'processName'],
    ['kill_process_by_name', { processName: 7 }, 'processName'],
    ['export_log', { src: '/tmp' }, 'dest'],
    ['export_log', { src: '/tmp', dest: null }, 'dest'],
  ]) {
    const text = await invoke(command, args);
    assert.ok(text.includes(command) && text.includes(key), `${command} ${JSON.stringify(args)}: ${text}`);
    assert.ok(!text.startsWith('resolved'), text);
  }
  assert.equal(typeof (await shell.invoke('get_available_port')), 'number');
});

test('events: listen and emit round trip, and unlisten stops delivery', async () => {
  const seen = await shell.bridge(async (t) => {
    const got = [];
    const stop = await t.listen('round-trip', (e) => got.push([e.event, e.payload]));
    await t.emit('round-trip', { text: '隧道', n: 1, list: [true, null] });
    await new Promise((r) => setTimeout(r, 200));
    stop();
    await t.emit('round-trip', 'after unlisten');
    await new Promise((r) => setTimeout(r, 200));
    return got;
  });
  assert.deepEqual(seen, [['round-trip', { text: '隧道', n: 1, list: [true, null] }]]);
});

test('store: values survive a page reload and reach settings.json on save', async () => {
  const value = { nested: ['二', 2, false], empty: '' };
  await shell.bridge(async (t, v) => {
    const s = await t.store.load('settings.json');
    await s.set('ui.value', v);
    return true;
  }, value);
  assert.deepEqual(await shell.bridge((t) => t.store.load('settings.json').then((s) => s.get('ui.value'))), value);
  assert.equal(await shell.bridge((t) => t.store.load('settings.json').then((s) => s.get('missing'))), null);
  await shell.page.reload();
  await waitFor('the start screen', () => shell.visible('[data-testid=start-page]'));
  assert.deepEqual(await shell.bridge((t) => t.store.load('settings.json').then((s) => s.get('ui.value'))), value);
  await shell.bridge((t) => t.store.load('settings.json').then((s) => s.save()).then(() => true));
  const file = JSON.parse(fs.readFileSync(path.join(shell.user.appData, 'settings.json'), 'utf8'));
  assert.deepEqual(file['ui.value'], value);
  assert.match(await call((t) => t.store.load('../outside.json')), /leads out/);
});

test('log sink: page lines in the shell log form, trace filtered out', async () => {
  const marker = `page-line-${Date.now()}`;
  await shell.bridge(async (t, m) => {
    await t.log.trace(`${m} trace`);
    await t.log.info(`${m} info`);
    await t.log.error(`${m} error`);
    return true;
  }, marker);
  const lines = shell.logLines().filter((l) => l.includes(marker));
  assert.equal(lines.length, 2, lines.join('\n'));
  assert.match(lines[0], new RegExp(`^\\[\\d{4}-\\d{2}-\\d{2}\\]\\[\\d{2}:\\d{2}:\\d{2}\\]\\[webview\\]\\[INFO\\] ${marker} info$`));
  assert.match(lines[1], /\]\[webview\]\[ERROR\] page-line-\d+ error$/);
  assert.ok(shell.stdout.includes(lines[0]));
});

// A minimal websocket peer on loopback: echoes text frames, and on "vanish"
// drops the TCP connection without a closing handshake.
async function websocketPeer() {
  const seen = { origins: [], texts: [] };
  const server = http.createServer();
  server.on('upgrade', (req, socket) => {
    seen.origins.push(req.headers.origin ?? null);
    const accept = crypto
      .createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    let buffer = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      while (buffer.length >= 6) {
        let len = buffer[1] & 0x7f;
        let offset = 2;
        if (len === 126) {
          len = buffer.readUInt16BE(2);
          offset = 4;
        }
        if (buffer.length < offset + 4 + len) return;
        const mask = buffer.subarray(offset, offset + 4);
        const data = Buffer.from(buffer.subarray(offset + 4, offset + 4 + len).map((b, i) => b ^ mask[i % 4]));
        const opcode = buffer[0] & 0x0f;
        buffer = buffer.subarray(offset + 4 + len);
        if (opcode !== 1) continue;
        const text = data.toString('utf8');
        seen.texts.push(text);
        if (text === 'vanish') {
          socket.resetAndDestroy();
          return;
        }
        if (text === 'bye') {
          // A closing handshake: close frame 1000 "bye", then the end of the stream.
          socket.end(Buffer.from([0x88, 0x05, 0x03, 0xe8, 0x62, 0x79, 0x65]));
          return;
        }
        const reply = Buffer.from(`echo:${text}`);
        socket.write(Buffer.concat([Buffer.from([0x81, reply.length]), reply]));
      }
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { url: `ws://127.0.0.1:${server.address().port}/dll`, seen, close: () => server.close() };
}

test('websocket client: frames both ways, no Origin header, and a peer reset reported with the exact text', async () => {
  const peer = await websocketPeer();
  try {
    const messages = await shell.bridge(async (t, url) => {
      const got = [];
      const ws = await t.websocket.connect(url);
      ws.addListener((m) => got.push(m));
      await ws.send('你好');
      await new Promise((r) => setTimeout(r, 300));
      await ws.send('vanish');
      for (let i = 0; i < 50 && got.length < 2; i++) await new Promise((r) => setTimeout(r, 100));
      return got;
    }, peer.url);
    assert.deepEqual(messages, [{ type: 'Text', data: 'echo:你好' }, PEER_RESET]);
    assert.deepEqual(peer.seen.origins, [null]);

    // A peer that closes properly is a close, not a reset.
    const closing = await shell.bridge(async (t, url) => {
      const got = [];
      const ws = await t.websocket.connect(url);
      ws.addListener((m) => got.push(m));
      await ws.send('bye');
      for (let i = 0; i < 50 && got.length < 1; i++) await new Promise((r) => setTimeout(r, 100));
      await new Promise((r) => setTimeout(r, 300));
      return got;
    }, peer.url);
    assert.deepEqual(closing, [{ type: 'Close', data: { code: 1000, reason: 'bye' } }]);
    assert.match(await call((t) => t.websocket.connect('ws://127.0.0.1:1/dll')), /^IO error: /);
  } finally {
    peer.close();
  }
});

test('websocket client: a socket meant for one serving process opens only when that process holds its far end', async () => {
  const peer = await websocketPeer();
  try {
    // The peer runs in this test's own process.
    const served = await shell.bridge(async (t, a) => {
      const got = [];
      const ws = await t.websocket.connect(a.url, { servedBy: a.pid });
      ws.addListener((m) => got.push(m));
      await ws.send('served');
      for (let i = 0; i < 50 && got.length < 1; i++) await new Promise((r) => setTimeout(r, 100));
      await ws.disconnect();
      return got;
    }, { url: peer.url, pid: process.pid });
    assert.deepEqual(served, [{ type: 'Text', data: 'echo:served' }]);

    // The shell holds only the near end of its connection: refused, and
    // nothing but the upgrade reached the peer.
    const upgrades = peer.seen.origins.length;
    const texts = peer.seen.texts.length;
    const refused = await call((t, a) => t.websocket.connect(a.url, { servedBy: a.pid }), { url: peer.url, pid: shell.process.pid });
    assert.equal(refused, `websocket at ${peer.url} is not served by process ${shell.process.pid}`);
    assert.equal(peer.seen.origins.length, upgrades + 1);
    assert.equal(peer.seen.texts.length, texts);

    for (const servedBy of [0, -1, 1.5, '1', true, 2 ** 32, {}]) {
      assert.equal(
        await call((t, a) => t.websocket.connect(a.url, { servedBy: a.servedBy }), { url: peer.url, servedBy }),
        'invalid args `servedBy` for websocket connect: a process id is a positive integer',
        JSON.stringify(servedBy),
      );
    }
  } finally {
    peer.close();
  }
});

test('file area: below the data and log directories only', async () => {
  const inside = path.join(shell.user.appData, 'certs', 'note.txt');
  await shell.bridge(async (t, p) => {
    await t.fs.mkdir(p.dir, { recursive: true });
    await t.fs.writeTextFile(p.file, '配置');
    return true;
  }, { dir: path.dirname(inside), file: inside });
  assert.equal(fs.readFileSync(inside, 'utf8'), '配置');
  assert.equal(await shell.bridge((t, p) => t.fs.readTextFile(p), inside), '配置');
  assert.equal(await shell.bridge((t, p) => t.fs.exists(p), shell.logFiles().at(-1)), true);
  const outside = path.join(shell.user.home, 'x.txt');
  assert.match(await call((t, p) => t.fs.writeTextFile(p, 'x'), outside), /path not allowed/);
  assert.match(await call((t, p) => t.fs.readTextFile(p), path.join(shell.user.appData, '..', '..', 'home', 'x')), /path not allowed/);
  assert.match(await call((t) => t.fs.readTextFile('/etc/hostname')), /path not allowed/);
  assert.equal(fs.existsSync(outside), false);
});

test('download: into the file area with progress, refused outside it', async () => {
  const body = crypto.randomBytes(300 * 1024);
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Length': body.length });
    res.end(body);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  try {
    const url = `http://127.0.0.1:${server.address().port}/setup.exe`;
    const target = path.join(shell.user.appData, 'update', 'setup.exe');
    const progress = await shell.bridge(async (t, a) => {
      const seen = [];
      await t.download(a.url, a.target, (received, total) => seen.push([received, total]));
      return seen;
    }, { url, target });
    assert.ok(fs.readFileSync(target).equals(body));
    assert.ok(progress.length >= 1);
    assert.deepEqual(progress.at(-1), [body.length, body.length]);
    assert.match(await call((t, u) => t.download(u, '/tmp/tavrel-download-outside'), url), /path not allowed/);
    assert.equal(fs.existsSync('/tmp/tavrel-download-outside'), false);
  } finally {
    server.close();
  }
});

test('helper programs: fixed texts in place, variables must not be blank, output and exit code captured', async () => {
  const out = await shell.bridge((t) => t.shell.execute('sidecar/vpn', ['check', 'dotnet'], { encoding: 'GBK' }));
  // The helper writes GBK ("下载" is CF C2 D4 D8 there); the page asked for GBK.
  assert.deepEqual(out, { code: 3, signal: null, stdout: 'out:check dotnet', stderr: 'Download 下载' });
  assert.equal(fs.readFileSync(path.join(shell.binDir, 'vpn.args'), 'utf8'), 'check\ndotnet\n');

  await shell.bridge((t) => t.shell.execute('sidecar/v2ray', ['start', '-c', '/data/v2ray.json']));
  assert.equal(fs.readFileSync(path.join(shell.binDir, 'v2ray.args'), 'utf8'), 'run\n-config\n/data/v2ray.json\n');

  // The page started its local service (this stand-in) when it loaded.
  fs.rmSync(path.join(shell.binDir, 'client.args'), { force: true });
  for (const port of ['', '   ']) {
    assert.match(await call((t, p) => t.shell.spawn('sidecar/client', ['-port', p]), port), /does not match/);
  }
  assert.equal(fs.existsSync(path.join(shell.binDir, 'client.args')), false);
  assert.match(await call((t) => t.shell.spawn('sidecar/sh', ['-c', 'id'])), /not allowed/);
  const pid = await shell.bridge((t) => t.shell.spawn('sidecar/client', ['-port', '30000']));
  assert.equal(typeof pid, 'number');
  const args = await waitFor('client start', () => fs.existsSync(path.join(shell.binDir, 'client.args')) && fs.readFileSync(path.join(shell.binDir, 'client.args'), 'utf8'));
  assert.equal(args, '-port\n30000\n');
});

test('links: only mail, phone and web addresses go to the system handler', async () => {
  for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'https://']) {
    assert.match(await call((t, u) => t.opener.open(u), url), /link not allowed/);
  }
});

// The openssl command line's AES-192-CBC of `plain` under the deployment's
// channel key and IV, as one line of standard Base64.
const deployment = JSON.parse(fs.readFileSync(process.env.TAVREL_DEPLOYMENT, 'utf8'));
const opensslFrame = (plain, { pad = true } = {}) =>
  execFileSync('openssl', [
    'enc', '-aes-192-cbc',
    '-K', Buffer.from(deployment.channelKey, 'latin1').toString('hex'),
    '-iv', Buffer.from(deployment.channelIv, 'latin1').toString('hex'),
    '-base64', '-A', ...(pad ? [] : ['-nopad']),
  ], { input: plain }).toString('latin1').trim();

test('channel: frames equal the openssl command line under the deployment key, and open back', async () => {
  const texts = [
    '',
    '0123456789abcdef',
    JSON.stringify({ method: 'DllVersion', reqId: crypto.randomUUID(), body: '{}' }),
    JSON.stringify({ method: 'UserLoginV2', body: JSON.stringify({ username: '张三', tip: '密码' }) }),
  ];
  for (const text of texts) {
    const golden = opensslFrame(Buffer.from(text, 'utf8'));
    assert.equal(await call((t, x) => t.channel.seal(x), text), `resolved ${JSON.stringify(golden)}`, text);
    assert.equal(await call((t, f) => t.channel.open(f), golden), `resolved ${JSON.stringify(text)}`, text);
  }
});

test('channel: frames that do not decrypt are refused, and no refusal carries the key', async () => {
  for (const [what, frame] of [
    ['not Base64', '***'],
    ['not whole blocks', Buffer.alloc(15, 7).toString('base64')],
    ['invalid padding', opensslFrame(Buffer.alloc(16), { pad: false })],
  ]) {
    const text = await call((t, f) => t.channel.open(f), frame);
    assert.match(text, /^channel open: /, what);
    assert.ok(!text.includes(deployment.channelKey) && !text.includes(deployment.channelIv), what);
  }
});

test('deployment: the runtime download page is the deployment setting', async () => {
  assert.equal(await shell.bridge((t) => t.deployment.runtimeDownloadUrl()), deployment.runtimeDownloadUrl);
});

test('application facts: version, architecture and the two directory trees', async () => {
  const facts = await shell.bridge(async (t) => ({
    version: await t.app.getVersion(),
    arch: await t.os.arch(),
    appData: await t.path.appDataDir(),
    logs: await t.path.appLogDir(),
    data: await t.path.dataDir(),
  }));
  assert.deepEqual(facts, {
    version: '1.3.31',
    arch: process.arch === 'x64' ? 'x86_64' : facts.arch,
    appData: shell.user.appData,
    logs: shell.user.logs,
    data: shell.user.data,
  });
});

test('file area: a directory listing of the log directory', async () => {
  fs.mkdirSync(path.join(shell.user.logs, 'old'), { recursive: true });
  fs.writeFileSync(path.join(shell.user.logs, 'Tavrel_2024-05-01_1.log'), 'x');
  const entries = await shell.bridge((t, dir) => t.fs.readDir(dir), shell.user.logs);
  const byName = Object.fromEntries(entries.map((e) => [e.name, e]));
  assert.deepEqual(byName['old'], { name: 'old', isDirectory: true, isFile: false, isSymlink: false });
  assert.equal(byName['Tavrel_2024-05-01_1.log'].isFile, true);
  assert.ok(byName[path.basename(shell.logFiles().at(-1))]);
  assert.match(await call((t) => t.fs.readDir('/etc')), /path not allowed/);
});

test('save dialog: the typed path comes back, a cancelled dialog is null', async () => {
  const d = shell.display.display;
  const ask = () =>
    shell.page.evaluate(() => {
      window.__saved = undefined;
      window.tavrel.dialog.save({ filters: [{ name: '日志', extensions: ['zip'] }] }).then(
        (v) => (window.__saved = { value: v }),
        (e) => (window.__saved = { error: String(e) }),
      );
      return true;
    });
  const dialogShown = () => {
    try {
      return xdo(d, 'search', '--onlyvisible', '--name', '^Save As$').trim().length > 0;
    } catch {
      return false; // nothing matches yet
    }
  };
  const answer = () => waitFor('the dialog answer', () => shell.page.evaluate(() => window.__saved));

  const target = path.join(shell.user.home, 'logs-export.zip');
  await ask();
  await waitFor('the save dialog', dialogShown);
  xdo(d, 'type', '--delay', '10', target);
  xdo(d, 'key', 'Return');
  assert.deepEqual(await answer(), { value: target });

  await ask();
  await waitFor('the save dialog', dialogShown);
  xdo(d, 'key', 'Escape');
  assert.deepEqual(await answer(), { value: null });
});

test('window size: read, changed by the page, announced, and put back', async () => {
  const seen = await shell.bridge(async (t) => {
    const sizes = [];
    const stop = await t.window.onResized((s) => sizes.push(s));
    const first = await t.window.innerSize();
    await t.window.setSize(640, 480);
    for (let i = 0; i < 50 && sizes.length < 1; i++) await new Promise((r) => setTimeout(r, 100));
    await t.window.setSize(800, 600);
    for (let i = 0; i < 50 && sizes.length < 2; i++) await new Promise((r) => setTimeout(r, 100));
    stop();
    return { first, sizes, last: await t.window.innerSize() };
  });
  assert.deepEqual(seen.first, { width: 800, height: 600, scaleFactor: 1 });
  assert.deepEqual(seen.sizes, [
    { width: 640, height: 480, scaleFactor: 1 },
    { width: 800, height: 600, scaleFactor: 1 },
  ]);
  assert.deepEqual(seen.last, seen.first);
  const state = await shell.hook({ op: 'state' });
  assert.deepEqual([state.window.width, state.window.height], [800, 600]);
});
