// What the programs the shell starts get from it: their standard streams
// and nothing else. The web engine inside the shell keeps its profile's
// storage files, GPU cache, shared memory and IPC sockets (and the DevTools
// listener these tests use) open without close-on-exec; a helper that
// inherited them would keep the profile locked and the engine's helper
// processes alive after the shell ended.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { reservePort, newUser, shellCopyWithHelpers, startShell, waitFor } from './harness.mjs';

const client = process.env.TAVREL_CLIENT;

// A stand-in for a program the shell starts: a shell it starts lists what it
// inherited into NAME.fds beside it, as `ls -l` shows it. That shell holds
// nothing of its own: the script's descriptor is close-on-exec, and the
// redirection is made before it starts.
// `first` runs before.
const standIn = (name, first = '') =>
  `#!/bin/sh\n${first}f="$(dirname "$0")/${name}.fds"\n/bin/sh -c '/bin/ls -l /proc/$$/fd' > "$f.part" && /bin/mv "$f.part" "$f"\n`;

// The descriptor numbers of such a listing.
const numbersOf = (listing) => [...listing.matchAll(/ (\d+) -> /g)].map((m) => Number(m[1])).sort((a, b) => a - b);

// The descriptors of process `pid`: number → what it refers to.
function descriptors(pid) {
  const out = new Map();
  for (const n of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      out.set(Number(n), fs.readlinkSync(`/proc/${pid}/fd/${n}`));
    } catch {
      // closed meanwhile
    }
  }
  return out;
}

const listingOf = (fds) => [...fds].map(([n, target]) => `${n} -> ${target}`).join('\n');

// The state and program name of process `pid`, null once it is gone.
function stat(pid) {
  try {
    const [, name, state, ppid] = /^\d+ \((.*)\) (\S) (\d+)/.exec(fs.readFileSync(`/proc/${pid}/stat`, 'latin1'));
    return { name, state, ppid: Number(ppid) };
  } catch {
    return null;
  }
}

// The web engine's processes below the shell `root`, found through their
// parents (the engine rewrites its processes' environment, so they cannot
// be told by the shell's own).
function webEngineBelow(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const s = stat(entry);
    if (s) children.set(s.ppid, [...(children.get(s.ppid) ?? []), Number(entry)]);
  }
  const found = [];
  for (const queue = [root]; queue.length; ) {
    for (const child of children.get(queue.shift()) ?? []) {
      queue.push(child);
      if (stat(child)?.name === 'QtWebEngineProc') found.push(child);
    }
  }
  return found;
}

// True while `pid` still runs as a web-engine process (an ended one is
// either gone or a zombie not yet collected).
const stillEngine = (pid) => {
  const s = stat(pid);
  return s !== null && s.state !== 'Z' && s.name === 'QtWebEngineProc';
};

test('the local service, the tunnel helpers and the link handler start with the standard streams only', async () => {
  const user = newUser();
  const binary = shellCopyWithHelpers(user, { client: standIn('client'), vpn: standIn('vpn'), v2ray: standIn('v2ray') });
  const binDir = path.dirname(binary);
  // The desktop's link handler, found in PATH.
  const handlerDir = path.join(user.root, 'handler');
  fs.mkdirSync(handlerDir);
  fs.writeFileSync(path.join(handlerDir, 'xdg-open'), standIn('xdg-open', `printf '%s' "$1" > "$(dirname "$0")/xdg-open.url"\n`), { mode: 0o755 });
  const shell = await startShell({ user, binary, env: { PATH: `${handlerDir}:${process.env.PATH}` } });
  try {
    // The page starts its local service (this stand-in) when it loads; it
    // is started again here all the same.
    await shell.bridge((t) => t.shell.spawn('sidecar/client', ['-port', '30000']));
    await shell.bridge((t) => t.shell.execute('sidecar/vpn', ['check', 'dotnet']));
    await shell.bridge((t) => t.shell.execute('sidecar/v2ray', ['start', '-c', '/data/v2ray.json']));
    await shell.bridge((t) => t.opener.open('https://example.invalid/descriptors'));
    for (const [name, dir] of [['client', binDir], ['vpn', binDir], ['v2ray', binDir], ['xdg-open', handlerDir]]) {
      const file = path.join(dir, `${name}.fds`);
      const listing = await waitFor(`${name} to list its descriptors`, () => fs.existsSync(file) && fs.readFileSync(file, 'utf8'));
      assert.deepEqual(numbersOf(listing), [0, 1, 2], `${name}:\n${listing}`);
    }
    assert.equal(fs.readFileSync(path.join(handlerDir, 'xdg-open.url'), 'utf8'), 'https://example.invalid/descriptors');
  } finally {
    await shell.stop();
  }
});

test('the local service holds nothing of the shell or its web engine, and a shell ended by SIGTERM leaves no web engine behind while the service lives on', { skip: !client && 'no client build' }, async () => {
  const user = newUser();
  const binary = shellCopyWithHelpers(user, { client: fs.readFileSync(client) });
  const shell = await startShell({ user, binary, env: { TAVREL_DEPLOYMENT: process.env.TAVREL_DEPLOYMENT } });
  const reserved = await reservePort();
  try {
    const port = reserved.port;
    const pid = await shell.bridge((t, p) => t.shell.spawn('sidecar/client', ['-port', String(p)]), port);
    const ping = () => fetch(`http://127.0.0.1:${port}/ping`).then((r) => r.ok);
    await waitFor('the local service', ping);

    const engine = webEngineBelow(shell.process.pid);
    assert.ok(engine.length > 0, 'the web engine runs processes of its own');
    const theirs = new Set();
    for (const p of [shell.process.pid, ...engine]) for (const target of descriptors(p).values()) theirs.add(target);
    const own = descriptors(pid);
    for (const n of [0, 1, 2]) assert.equal(own.get(n), '/dev/null', listingOf(own));
    // Sockets, pipes and files are told apart by what they refer to;
    // anonymous ones (epoll, eventfd) and device files are alike in every
    // process. The profile lies under the user's data and cache folders.
    const shared = [...own].filter(
      ([n, target]) =>
        n > 2 &&
        ((theirs.has(target) && !target.startsWith('anon_inode:') && !target.startsWith('/dev/')) ||
          target.startsWith('/dev/shm/') ||
          target.startsWith(user.data) ||
          target.startsWith(user.cache)),
    );
    assert.deepEqual(shared, [], `the local service holds:\n${listingOf(own)}`);

    process.kill(shell.process.pid, 'SIGTERM');
    await shell.exited();
    // The engine's processes end once nothing holds their end of the
    // sockets to the shell.
    await waitFor('the web engine to end', () => !engine.some(stillEngine));
    assert.equal(await ping(), true, 'the local service outlives the shell');
  } finally {
    await reserved.release();
    await shell.stop();
  }
});
