// The local demo as a newcomer runs it (scripts/start.sh, what scripts/run.sh
// ends with) as root: it makes a real WireGuard gateway and a window
// namespace of its own, the window logs in as `gateway` and shows "已连接",
// a ping through the tunnel answers, and after Ctrl-C nothing the script
// made is left and the machine's own network is as it was.
//
// The outer run starts the script on a display of its own and, once the
// script has made its namespaces, runs this file again inside the window
// namespace, where the shell's remote-debugging port and the tunnel are.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { randomInt } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { attachTo, newUser, startDisplay, userEnv, waitFor } from './harness.mjs';
import { cannotMakeNamespaces, handedOver, netns, runHandingOver } from './netns_fixtures.mjs';
import { deployment, refctlBinary, reachLogin, route, seedControllers, selfHealLooks } from './session_fixtures.mjs';
import { explained, loginThroughForm } from './login_fixtures.mjs';
import { pingThroughTunnel, recordStatus, selfHealSettled } from './tunnel_fixtures.mjs';

const sourceDir = process.env.TAVREL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
const binaryDir = process.env.TAVREL_BINARY_DIR;
const ACCOUNT = 'gateway';
// Below the ephemeral range, so nothing else in the fresh namespace holds it.
const CDP_PORT = 9333;

function whyNot() {
  const cannot = cannotMakeNamespaces();
  if (cannot) return cannot;
  if (!binaryDir || !refctlBinary || !fs.existsSync(refctlBinary)) return 'no reference controller in this build';
  for (const tool of ['wireguard-go', 'wg', 'wg-quick']) {
    try {
      execFileSync('sh', ['-c', 'command -v "$1"', 'sh', tool], { stdio: 'ignore' });
    } catch {
      return `${tool} is not installed`;
    }
  }
  return false;
}

// What the demo must leave as it found: the machine's interfaces, routes,
// rules and resolver file. Lifetimes that count down are not state.
function hostNetwork() {
  const run = (...args) => execFileSync('ip', args, { encoding: 'utf8' }).replace(/ expires \d+sec/g, '');
  return {
    links: run('-o', 'link', 'show').split('\n').map((l) => l.split(':')[1]?.trim()).filter(Boolean),
    routes: run('route', 'show', 'table', 'all'),
    routes6: run('-6', 'route', 'show', 'table', 'all'),
    rules: run('rule', 'show'),
    resolver: fs.readFileSync('/etc/resolv.conf', 'utf8'),
  };
}

// Processes inside the namespaces, each with its start time so that a
// process id used again later is not taken for one left over.
function processesIn(names) {
  return names.flatMap((n) => execFileSync('ip', ['netns', 'pids', n], { encoding: 'utf8' }).split('\n').filter(Boolean))
    .map((pid) => ({ pid, start: startTime(pid) }))
    .filter((p) => p.start);
}

// The start time of a process that still runs (an ended one waiting for its
// parent to collect it does not), else null.
function startTime(pid) {
  try {
    // The fields after the command's closing parenthesis: the state is the
    // 3rd of the line, the start time the 22nd.
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return fields[0] === 'Z' ? null : fields[19];
  } catch {
    return null;
  }
}

const handed = handedOver();
const demoData = JSON.parse(fs.readFileSync(path.join(sourceDir, 'testing/controller/demo-data.json'), 'utf8'));
const { password } = demoData.users.find((u) => u.account === ACCOUNT);

if (handed) {
  test('logged in as gateway, the window shows 已连接 and a ping through the tunnel answers', async (t) => {
    const shell = await attachTo({ cdpPort: handed.cdpPort, user: handed.user });
    try {
      await seedControllers(shell, [handed.control]);
      await explained(shell, () => reachLogin(shell));
      const statuses = await recordStatus(shell);
      const looksBefore = selfHealLooks(shell);
      await loginThroughForm(shell, ACCOUNT, password, { to: null });
      const pressed = Date.now();
      await explained(shell, () =>
        waitFor('已连接', async () => (await statuses()).includes('已连接'), { timeoutMs: 60000 }),
      );
      t.diagnostic(`login → 已连接: ${Date.now() - pressed} ms`);
      if (await selfHealSettled(shell, looksBefore, statuses)) assert.deepEqual(await statuses(), ['已断开', '连接中', '已连接']);
      assert.equal(await route(shell), '/main');
      assert.equal(pingThroughTunnel(), true);
      // The configuration the demo controller served sets no resolver.
      assert.doesNotMatch(fs.readFileSync(path.join(handed.user.appData, 'tavrel.conf'), 'utf8'), /^\s*DNS\s*=/im);
    } finally {
      await shell.browser?.close().catch(() => {});
    }
  });
} else {
  test('scripts/start.sh as root: the demo gateway connects and Ctrl-C leaves nothing behind', { skip: whyNot(), timeout: 600_000 }, async () => {
    const before = hostNetwork();
    // The window reaches the display through its socket file (its network
    // namespace has no share in the display's abstract socket). An X server
    // started in another PID namespace takes a low display number whose lock
    // it cannot check and replaces that file, so this one runs far above them.
    const display = await startDisplay({ number: randomInt(1000, 30000) });
    const user = newUser();
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-demo-'));
    const child = spawn(path.join(sourceDir, 'scripts/start.sh'), [], {
      env: userEnv(user, display.display, {
        BUILD_DIR: binaryDir,
        TAVREL_DEPLOYMENT: deployment,
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${CDP_PORT}`,
        TMPDIR: tmp,
      }),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (out += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (out += d));
    const ended = () => child.exitCode !== null || child.signalCode !== null;
    const windowNs = `tvd${child.pid}w`;
    const gatewayNs = `tvd${child.pid}g`;
    try {
      await waitFor('the shell to start', () => ended() || out.includes('Starting Tavrel'), { timeoutMs: 60000 });
      assert.equal(ended(), false, `start.sh ended early:\n${out}`);
      const { control } = JSON.parse(/^Demo controller \(tavrel-refctl\) on [^:]+: (\{.*\})$/m.exec(out)?.[1] ?? 'null') ?? {};
      assert.ok(control, out);
      // The user is told where the gateway runs and whom to log in as.
      assert.match(out, new RegExp(`namespace ${gatewayNs};`));
      assert.ok(out.includes(`Log in as ${ACCOUNT} / ${password}: the status reads 已连接`), out);
      assert.match(out, new RegExp(`exec ${windowNs} ping -I tavrel 10\\.0\\.0\\.1`));

      const code = await runHandingOver(windowNs, [process.execPath, '--test', import.meta.filename], {
        cdpPort: CDP_PORT,
        control,
        user,
      });
      assert.equal(code, 0, `the run inside the window namespace failed\n--- start.sh ---\n${out}`);

      const made = processesIn([windowNs, gatewayNs]);
      assert.ok(made.length >= 4, `the shell, its local service, the controller and the two wireguard-go: ${JSON.stringify(made)}`);
      child.kill('SIGINT');
      await once(child, 'exit');
      assert.equal(child.exitCode, 130, out);
      // Removing a namespace waits until no process is inside any more; a
      // process killed there may still be finishing its exit.
      const left = () => made.filter((p) => startTime(p.pid) === p.start);
      await waitFor('the processes to end', () => left().length === 0, { timeoutMs: 10000 }).catch(() => {});
      assert.deepEqual(left(), [], 'processes left over');
      const namespaces = execFileSync('ip', ['netns', 'list'], { encoding: 'utf8' });
      for (const name of [windowNs, gatewayNs]) {
        assert.doesNotMatch(namespaces, new RegExp(`^${name}\\b`, 'm'));
        for (const dir of ['/run/netns', '/run/tvr-netns', '/etc/netns']) assert.equal(fs.existsSync(path.join(dir, name)), false, `${dir}/${name}`);
      }
      assert.deepEqual(fs.readdirSync(tmp), [], 'files left in the temporary directory');
      assert.deepEqual(hostNetwork(), before);
    } finally {
      if (!ended()) {
        child.kill('SIGINT');
        await once(child, 'exit');
      }
      // Only after a failure can anything be left to remove.
      for (const name of [windowNs, gatewayNs]) if (fs.existsSync(path.join('/run/netns', name))) netns('del', name);
      await display.stop();
      fs.rmSync(user.root, { recursive: true, force: true });
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
