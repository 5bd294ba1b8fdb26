// A page runs on the local service it started itself, never on whatever else
// answers at the port it chose: two shells that start at the same moment may
// pick the same free port, and the one whose service could not listen must
// start again elsewhere instead of talking to the other's.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { newUser, waitFor } from './harness.mjs';
import { pidsOf, startSessionShell } from './session_fixtures.mjs';

const client = process.env.TAVREL_CLIENT;

/** The parent of a running process. */
function parentOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // After "pid (name) ": state, then the parent's id; the name may hold spaces.
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

/** The port given to a local service on its command line ("-port N"). */
function portArgument(pid) {
  const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  return Number(args[args.indexOf('-port') + 1]);
}

/** Inodes of the sockets that process `pid` holds. */
function socketInodes(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  return inodes;
}

/** The established TCP connections on this host: local and remote port, socket inode. */
function established() {
  const rows = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const row of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const cols = row.trim().split(/\s+/);
      // local, remote, state ("01" is established) ... inode in column 9
      if (cols.length > 9 && cols[3] === '01') {
        const port = (address) => parseInt(address.split(':')[1], 16);
        rows.push({ local: port(cols[1]), remote: port(cols[2]), inode: cols[9] });
      }
    }
  }
  return rows;
}

/** Remote ports of the established TCP connections that process `pid` holds. */
function connectedPorts(pid) {
  const inodes = socketInodes(pid);
  return new Set(established().filter((c) => inodes.has(c.inode)).map((c) => c.remote));
}

/**
 * The local service the shell's page runs on, when that is a child of this
 * shell started from `program` beside it and the shell holds a connection
 * whose far end that child holds; null otherwise. A connection to the port
 * alone is not enough: while the page checks who serves a port, the shell
 * may for a moment be connected to another shell's service there.
 */
function ownService(shell, program) {
  const children = pidsOf(path.join(shell.binDir, program)).filter((pid) => {
    try {
      return parentOf(pid) === shell.process.pid;
    } catch {
      return false;
    }
  });
  if (children.length !== 1) return null;
  const pid = children[0];
  const port = portArgument(pid);
  const rows = established();
  const shellSockets = socketInodes(shell.process.pid);
  const childSockets = socketInodes(pid);
  const served = rows.some(
    (c) =>
      shellSockets.has(c.inode) &&
      c.remote === port &&
      rows.some((far) => childSockets.has(far.inode) && far.local === port && far.remote === c.local),
  );
  return served ? { pid, port } : null;
}

/** The ports the page logged for its starts of the local service, in order. */
function loggedStarts(shell) {
  return shell
    .logLines()
    .map((l) => /(?:re)?start Websocket use port (\d+)/.exec(l))
    .filter(Boolean)
    .map((m) => Number(m[1]));
}

/**
 * A user whose helper stand-ins can be held: a stand-in that reads a line from
 * `<root>/go` ("$dir/../go" beside the shell copy) waits until `release()`.
 */
function userWithGate() {
  const user = newUser();
  const gate = path.join(user.root, 'go');
  execFileSync('mkfifo', ['-m', '600', gate]);
  return {
    user,
    /** Lets the stand-in go on, once it waits at the gate. */
    release: () =>
      waitFor('a stand-in waiting at the gate', () => {
        let fd;
        try {
          // Opens only while a reader has the gate open.
          fd = fs.openSync(gate, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
        } catch (e) {
          if (e.code === 'ENXIO') return false;
          throw e;
        }
        try {
          fs.writeSync(fd, 'go\n');
        } finally {
          fs.closeSync(fd);
        }
        return true;
      }),
  };
}

/** The page's log lines about tries to open its service's socket that failed. */
const failedTries = (shell) => shell.logLines().filter((l) => / not open yet: /.test(l));

function killAll(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

test('two shells started at the same moment each run on a local service of their own', { skip: !client && 'no client build' }, async () => {
  const shells = await Promise.all([startSessionShell(), startSessionShell()]);
  try {
    const own = await waitFor('each page on a local service of its own', () => {
      const found = shells.map((s) => ownService(s, 'client'));
      return found.every(Boolean) ? found : null;
    }, { timeoutMs: 120000 });
    assert.notEqual(own[0].port, own[1].port);
    for (const [i, shell] of shells.entries()) {
      const other = own[1 - i];
      assert.equal(connectedPorts(shell.process.pid).has(other.port), false, `shell ${i} holds a connection to the other's service`);
      assert.equal(loggedStarts(shell).at(-1), own[i].port);
    }
  } finally {
    await Promise.all(shells.map((s) => s.stop()));
    for (const s of shells) killAll(pidsOf(path.join(s.binDir, 'client')));
  }
});

// The start that meets a taken port, made certain: the first start leaves a
// local service of the same program answering on the chosen port (as another
// shell's would), runs on until the test lets it go, and then ends with the
// status of a service that cannot listen.
const firstStartTaken = `#!/bin/sh
dir=$(dirname "$0")
if mkdir "$dir/first-start" 2>/dev/null; then
  setsid "$dir/client.real" "$@" </dev/null >/dev/null 2>&1 &
  listening=$(printf '0100007F:%04X 00000000:0000 0A' "$2")
  tries=0
  until grep -q "$listening" /proc/net/tcp; do
    tries=$((tries + 1))
    [ "$tries" -gt 600 ] && break
    sleep 0.1
  done
  read go < "$dir/../go"
  exit 1
fi
exec "$dir/client.real" "$@"
`;

test('a start that ends before its socket opens is made again on another port, never run on what answers at the first', { skip: !client && 'no client build' }, async () => {
  const { user, release } = userWithGate();
  const shell = await startSessionShell({
    user,
    helpers: { client: firstStartTaken, 'client.real': fs.readFileSync(client) },
  });
  try {
    // While the page's own process still runs, another service answers at
    // its port: the page tries it and is refused, as that one is not its own.
    await waitFor('a try refused for the process that serves it', () =>
      failedTries(shell).some((l) => / is not served by process \d+/.test(l)),
    );
    await release();
    const own = await waitFor('the page on its own local service', () => ownService(shell, 'client.real'), { timeoutMs: 120000 });
    await waitFor('its version answer', () => shell.logLines().some((l) => l.includes('dllVersion{')));
    const starts = loggedStarts(shell);
    assert.equal(starts.length, 2, `starts: ${starts}`);
    const [taken, again] = starts;
    assert.notEqual(taken, again);
    assert.equal(own.port, again);
    const lines = shell.logLines();
    const ended = lines.findIndex((l) => l.includes(`client on port ${taken} ended: exit status 1`));
    assert.ok(ended >= 0, 'the failed start is logged');
    const refused = lines.findIndex((l) => l.includes(`Websocket port:${taken} not open yet`) && l.includes('is not served by process'));
    assert.ok(refused >= 0 && refused < ended, 'the page met the other service before its own start ended');
    // The page spoke to no service before its own answered.
    const firstVersion = lines.findIndex((l) => l.includes('dllVersion'));
    assert.ok(firstVersion > ended, 'DllVersion went out only after the start was made again');
    assert.equal(connectedPorts(shell.process.pid).has(taken), false);
    // What answers at the first port is still there, and not the shell's.
    const foreign = pidsOf(path.join(shell.binDir, 'client.real')).filter((pid) => portArgument(pid) === taken);
    assert.equal(foreign.length, 1);
    assert.notEqual(parentOf(foreign[0]), shell.process.pid);

    // The shell tells the page how a helper it started ended: here by a signal.
    await shell.bridge((t) => {
      window.__ends = [];
      return t.listen('tavrel://sidecar-ended', (e) => window.__ends.push(e.payload)).then(() => true);
    });
    process.kill(own.pid, 'SIGKILL');
    const ends = await waitFor('the end of the page\'s service', () =>
      shell.page.evaluate(() => (window.__ends.length ? window.__ends : null)),
    );
    assert.deepEqual(ends[0], { pid: own.pid, code: null, signal: 9 });
  } finally {
    await shell.stop();
    killAll(pidsOf(path.join(shell.binDir, 'client.real')));
  }
});

// A start slower than any fixed wait: the stand-in holds the real service
// back until the test lets it go, then becomes it (same process).
const heldStart = `#!/bin/sh
dir=$(dirname "$0")
read go < "$dir/../go"
exec "$dir/client.real" "$@"
`;

test('a slow start: the page runs on its service as soon as it listens, with nothing pressed', { skip: !client && 'no client build' }, async () => {
  const { user, release } = userWithGate();
  const shell = await startSessionShell({
    user,
    helpers: { client: heldStart, 'client.real': fs.readFileSync(client) },
  });
  try {
    // Held until the page has tried for more than two seconds (its pauses
    // before the eighth try add up to 2.25 s), past the one try it once made.
    await waitFor('eight tries to open the socket', () => failedTries(shell).length >= 8);
    assert.equal(shell.logLines().some((l) => l.includes('dllVersion')), false);
    await release();
    const own = await waitFor('the page on its own local service', () => ownService(shell, 'client.real'), { timeoutMs: 120000 });
    await waitFor('its version answer', () => shell.logLines().some((l) => l.includes('dllVersion{')));
    // One start, never given up, and "下一步" never pressed (it would look at
    // the connection state first).
    assert.deepEqual(loggedStarts(shell), [own.port]);
    const lines = shell.logLines();
    assert.equal(lines.some((l) => l.includes('connect failed') || l.includes(' ended: ')), false);
    assert.equal(lines.some((l) => l.includes('connect state')), false);
    assert.equal(failedTries(shell).every((l) => l.includes(`Websocket port:${own.port} not open yet`)), true);
  } finally {
    await shell.stop();
    killAll(pidsOf(path.join(shell.binDir, 'client.real')));
  }
});
