// A page runs on the local service it started itself, never on whatever else
// answers at the port it chose: two shells that start at the same moment may
// pick the same free port, and the one whose service could not listen must
// start again elsewhere instead of talking to the other's.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from './harness.mjs';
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

/** Remote ports of the established TCP connections that process `pid` holds. */
function connectedPorts(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  const ports = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const row of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const cols = row.trim().split(/\s+/);
      // local, remote, state ("01" is established) ... inode in column 9
      if (cols.length > 9 && cols[3] === '01' && inodes.has(cols[9])) ports.add(parseInt(cols[2].split(':')[1], 16));
    }
  }
  return ports;
}

/**
 * The local service the shell's page runs on, when that is a child of this
 * shell started from `program` beside it and the shell holds a connection to
 * its port; null otherwise.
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
  return connectedPorts(shell.process.pid).has(port) ? { pid, port } : null;
}

/** The ports the page logged for its starts of the local service, in order. */
function loggedStarts(shell) {
  return shell
    .logLines()
    .map((l) => /(?:re)?start Websocket use port (\d+)/.exec(l))
    .filter(Boolean)
    .map((m) => Number(m[1]));
}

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
// shell's would) and ends with the status of a service that cannot listen.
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
  exit 1
fi
exec "$dir/client.real" "$@"
`;

test('a start that ends at once is made again on another port, not run on what answers at the first', { skip: !client && 'no client build' }, async () => {
  const shell = await startSessionShell({
    helpers: { client: firstStartTaken, 'client.real': fs.readFileSync(client) },
  });
  try {
    const own = await waitFor('the page on its own local service', () => ownService(shell, 'client.real'), { timeoutMs: 120000 });
    const starts = loggedStarts(shell);
    assert.equal(starts.length, 2, `starts: ${starts}`);
    const [taken, again] = starts;
    assert.notEqual(taken, again);
    assert.equal(own.port, again);
    const lines = shell.logLines();
    const ended = lines.findIndex((l) => l.includes(`client on port ${taken} ended: exit status 1`));
    assert.ok(ended >= 0, 'the failed start is logged');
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
