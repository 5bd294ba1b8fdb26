// The local demo as a newcomer runs it (scripts/start.sh, what scripts/run.sh
// ends with) as root: it makes a real WireGuard gateway (with a V2Ray server
// in front of it) and a window namespace of its own, the window logs in as
// `gateway` and shows "已连接", a ping through the tunnel answers, the tray's
// switch to TCP carries the tunnel through V2Ray and the switch back to UDP
// reconnects, and after Ctrl-C nothing the script made is left and the
// machine's own network is as it was. Without the namespaces (a user who is
// not root) Ctrl-C or SIGTERM ends everything the script started too: the
// shell's local service and its web engine's processes.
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
import {
  GATEWAY_TUNNEL_ADDRESS,
  peerEndpoint,
  pingThroughTunnel,
  recordStatus,
  selfHealSettled,
  WG_PORT,
  WIRE_GATEWAY,
} from './tunnel_fixtures.mjs';

const sourceDir = process.env.TAVREL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
const binaryDir = process.env.TAVREL_BINARY_DIR;
const ACCOUNT = 'gateway';
// Below the ephemeral range, so nothing else in the fresh namespace holds it.
const CDP_PORT = 9333;
// The user a root run starts the demo as, to see it without its namespaces.
const NOBODY = 65534;

// "<tool> is not installed" for the first of `tools` not on the path, or false.
function missingTool(tools) {
  for (const tool of tools) {
    try {
      execFileSync('sh', ['-c', 'command -v "$1"', 'sh', tool], { stdio: 'ignore' });
    } catch {
      return `${tool} is not installed`;
    }
  }
  return false;
}

function whyNot() {
  const cannot = cannotMakeNamespaces();
  if (cannot) return cannot;
  if (!cgroup2Mount()) return 'no cgroup2 file system to follow the demo in';
  if (!binaryDir || !refctlBinary || !fs.existsSync(refctlBinary)) return 'no reference controller in this build';
  return missingTool(['wireguard-go', 'wg', 'wg-quick', 'v2ray']);
}

// Why the demo without its namespaces cannot be tried here, or false. As
// root it is tried as an unprivileged user, which needs the tools to switch.
function nonRootWhyNot() {
  if (!binaryDir || !refctlBinary || !fs.existsSync(refctlBinary)) return 'no reference controller in this build';
  if (!fs.existsSync(path.join(binaryDir, 'shell/client'))) return 'no local service in this build';
  if (process.getuid?.() !== 0) return 'needs root to run the demo as another user and follow it in a cgroup';
  if (!cgroup2Mount()) return 'no cgroup2 file system to follow the demo in';
  return missingTool(['setpriv', 'unshare', 'ip']);
}

// Three echoes through the tunnel: the summary ping prints (how many came
// back, and their round-trip times).
function pingSummary() {
  let text;
  try {
    text = execFileSync('ping', ['-c', '3', '-W', '5', '-I', 'tavrel', GATEWAY_TUNNEL_ADDRESS], { encoding: 'utf8' });
  } catch (e) {
    text = e.stdout ?? String(e);
  }
  return text.trim().split('\n').slice(-2).join('; ');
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

// Where the cgroup2 file system is mounted, or undefined.
const cgroup2Mount = () =>
  fs.readFileSync('/proc/self/mounts', 'utf8').split('\n').map((l) => l.split(' ')).find((f) => f[2] === 'cgroup2')?.[1];

// A cgroup of its own for the script: every process it starts stays in it,
// whatever parent, process group, session or title it takes later, so what
// is left after the script's end is seen from outside the script's own means.
function newCgroup() {
  const dir = fs.mkdtempSync(path.join(cgroup2Mount(), 'tavrel-demo-'));
  return {
    /** `argv` run as a member (the wrapper becomes the program). */
    wrap: (argv) => ['sh', '-c', 'echo $$ >"$0/cgroup.procs" && exec "$@"', dir, ...argv],
    /** The members still running, each with its program. */
    processes() {
      return fs.readFileSync(path.join(dir, 'cgroup.procs'), 'utf8').split('\n').filter(Boolean).map((pid) => {
        let program;
        try {
          program = fs.readlinkSync(`/proc/${pid}/exe`);
        } catch {
          program = '?';
        }
        return { pid, program };
      });
    },
    kill: () => fs.writeFileSync(path.join(dir, 'cgroup.kill'), '1'),
    // Kills what is left and removes the cgroup once no process, not even
    // one waiting for its parent to collect it, is inside.
    async remove() {
      this.kill();
      const populated = () => /^populated 1$/m.test(fs.readFileSync(path.join(dir, 'cgroup.events'), 'utf8'));
      await waitFor('the cgroup to empty', () => !populated(), { timeoutMs: 10000 });
      fs.rmdirSync(dir);
    },
  };
}

// The default ports of the demo controller, as its own help gives them.
function defaultPort(option) {
  const help = execFileSync(refctlBinary, ['--help'], { encoding: 'utf8' });
  return Number(new RegExp(`--${option} arg \\(=(\\d+)\\)`).exec(help)?.[1]);
}

// Ends the script with `signal` and waits for its end: every process it
// started must be gone by then. Answers those still running, and kills them.
async function endAndLeftOver(child, signal, cgroup) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill(signal);
    await once(child, 'exit');
  }
  const left = cgroup.processes();
  cgroup.kill();
  return left;
}

const handed = handedOver();
const demoData = JSON.parse(fs.readFileSync(path.join(sourceDir, 'testing/controller/demo-data.json'), 'utf8'));
const { password } = demoData.users.find((u) => u.account === ACCOUNT);

if (handed) {
  test('logged in as gateway: 已连接 over UDP, over TCP after the tray switch and over UDP again, a ping through the tunnel each time', async (t) => {
    const shell = await attachTo({ cdpPort: handed.cdpPort, user: handed.user, hookPath: handed.hookPath });
    try {
      await seedControllers(shell, [handed.control]);
      await explained(shell, () => reachLogin(shell));
      let statuses = await recordStatus(shell);
      let looksBefore = selfHealLooks(shell);
      await loginThroughForm(shell, ACCOUNT, password, { to: null });
      let pressed = Date.now();
      await explained(shell, () =>
        waitFor('已连接', async () => (await statuses()).includes('已连接'), { timeoutMs: 60000 }),
      );
      t.diagnostic(`login → 已连接 (UDP): ${Date.now() - pressed} ms`);
      if (await selfHealSettled(shell, looksBefore, statuses)) assert.deepEqual(await statuses(), ['已断开', '连接中', '已连接']);
      assert.equal(await route(shell), '/main');
      assert.equal(peerEndpoint(), `${WIRE_GATEWAY}:${WG_PORT}`);
      assert.equal(pingThroughTunnel(), true);
      // The configuration the demo controller served sets no resolver.
      assert.doesNotMatch(fs.readFileSync(path.join(handed.user.appData, 'tavrel.conf'), 'utf8'), /^\s*DNS\s*=/im);

      // The tray's switches reconnect at once: 已断开, then 已连接 again.
      const switchTo = async (protocol) => {
        statuses = await recordStatus(shell);
        looksBefore = selfHealLooks(shell);
        assert.deepEqual(await shell.hook({ op: 'tray', id: protocol }), { ok: true });
        pressed = Date.now();
        await explained(shell, () =>
          waitFor(`a reconnect over ${protocol}`, async () => {
            const seen = await statuses();
            return seen.includes('已断开') && seen.at(-1) === '已连接';
          }, { timeoutMs: 60000 }),
        );
        t.diagnostic(`tray ${protocol} → 已连接 (${protocol.toUpperCase()}): ${Date.now() - pressed} ms`);
        await selfHealSettled(shell, looksBefore, statuses);
      };

      await switchTo('tcp');
      // WireGuard now sends to the local V2Ray core the shim started from the
      // client text the demo gateway served, and V2Ray carries it over TCP.
      assert.match(peerEndpoint(), /^127\.0\.0\.1:\d+$/);
      assert.equal(await shell.invoke('find_process', { processName: 'v2ray.exe' }), true);
      assert.equal(pingThroughTunnel(), true);
      t.diagnostic(`ping in TCP mode: ${pingSummary()}`);

      await switchTo('udp');
      assert.equal(peerEndpoint(), `${WIRE_GATEWAY}:${WG_PORT}`);
      assert.equal(pingThroughTunnel(), true);
    } finally {
      await shell.browser?.close().catch(() => {});
    }
  });
} else {
  test('scripts/start.sh as root: the demo gateway connects over UDP and TCP, and Ctrl-C leaves nothing behind', { skip: whyNot(), timeout: 600_000 }, async () => {
    const before = hostNetwork();
    // The window reaches the display through its socket file (its network
    // namespace has no share in the display's abstract socket). An X server
    // started in another PID namespace takes a low display number whose lock
    // it cannot check and replaces that file, so this one runs far above them.
    const display = await startDisplay({ number: randomInt(1000, 30000) });
    const user = newUser();
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-demo-'));
    const hookPath = path.join(user.runtime, 'hook-demo.sock');
    const cgroup = newCgroup();
    const [program, ...args] = cgroup.wrap([path.join(sourceDir, 'scripts/start.sh')]);
    const child = spawn(program, args, {
      env: userEnv(user, display.display, {
        BUILD_DIR: binaryDir,
        TAVREL_DEPLOYMENT: deployment,
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${CDP_PORT}`,
        TAVREL_TEST_HOOK: hookPath,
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
      // In a namespace of its own nothing else holds its default port: the
      // address is the one of every run.
      assert.equal(control, `127.0.0.1:${defaultPort('port')}`, out);
      // The user is told where the gateway runs, whom to log in as and that
      // TCP works too.
      assert.match(out, new RegExp(`namespace ${gatewayNs};`));
      assert.ok(out.includes(`Log in as ${ACCOUNT} / ${password}: the status reads 已连接`), out);
      assert.match(out, new RegExp(`exec ${windowNs} ping -I tavrel ${GATEWAY_TUNNEL_ADDRESS.replaceAll('.', '\\.')}`));
      assert.ok(out.includes(`TCP协议 carries it through V2Ray (a VLESS server in ${gatewayNs})`), out);

      const code = await runHandingOver(windowNs, [process.execPath, '--test', import.meta.filename], {
        cdpPort: CDP_PORT,
        control,
        user,
        hookPath,
      });
      assert.equal(code, 0, `the run inside the window namespace failed\n--- start.sh ---\n${out}`);

      const made = processesIn([windowNs, gatewayNs]);
      assert.ok(made.length >= 5, `the shell, its local service, the controller, the two wireguard-go and the V2Ray server: ${JSON.stringify(made)}`);
      const left = await endAndLeftOver(child, 'SIGINT', cgroup);
      assert.equal(child.exitCode, 130, out);
      assert.deepEqual(left, [], 'processes left over');
      assert.deepEqual(made.filter((p) => startTime(p.pid) === p.start), [], 'processes left in the namespaces');
      const namespaces = execFileSync('ip', ['netns', 'list'], { encoding: 'utf8' });
      for (const name of [windowNs, gatewayNs]) {
        assert.doesNotMatch(namespaces, new RegExp(`^${name}\\b`, 'm'));
        for (const dir of ['/run/netns', '/run/tvr-netns', '/etc/netns']) assert.equal(fs.existsSync(path.join(dir, name)), false, `${dir}/${name}`);
      }
      assert.deepEqual(fs.readdirSync(tmp), [], 'files left in the temporary directory');
      assert.deepEqual(hostNetwork(), before);
    } finally {
      await endAndLeftOver(child, 'SIGINT', cgroup);
      await cgroup.remove().catch((e) => console.error(`removing the cgroup: ${e.message}`));
      // Only after a failure can anything be left to remove.
      for (const name of [windowNs, gatewayNs]) if (fs.existsSync(path.join('/run/netns', name))) netns('del', name);
      await display.stop();
      fs.rmSync(user.root, { recursive: true, force: true });
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });

  // The demo without its namespaces, as a user who is not root runs it: the
  // script makes its own display, the shell starts its local service and
  // its web engine, and the end of the script ends them all, whichever way
  // it is ended. As root the script runs as "nobody", in a network namespace
  // of its own with only the loopback, so nothing it does leaves the test.
  for (const signal of ['SIGINT', 'SIGTERM']) {
    test(`scripts/start.sh without the demo tunnel: ${signal} ends every process it started`, { skip: nonRootWhyNot(), timeout: 300_000 }, async () => {
      const user = newUser();
      const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-demo-'));
      const cgroup = newCgroup();
      const env = userEnv(user, '', { BUILD_DIR: binaryDir, TMPDIR: tmp });
      delete env.DISPLAY;
      // The deployment as that user can read it; the web engine in its
      // sandbox, as for any user.
      env.TAVREL_DEPLOYMENT = path.join(tmp, 'deployment.json');
      fs.copyFileSync(deployment, env.TAVREL_DEPLOYMENT);
      delete env.QTWEBENGINE_DISABLE_SANDBOX;
      for (const p of [tmp, env.TAVREL_DEPLOYMENT, ...Object.values(user).filter((d) => fs.existsSync(d))]) fs.chownSync(p, NOBODY, NOBODY);
      const argv = ['unshare', '--net', '--', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh',
        'setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', '--', path.join(sourceDir, 'scripts/start.sh')];
      const [program, ...args] = cgroup.wrap(argv);
      const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      child.stdout.setEncoding('utf8').on('data', (d) => (out += d));
      child.stderr.setEncoding('utf8').on('data', (d) => (out += d));
      const ended = () => child.exitCode !== null || child.signalCode !== null;
      try {
        assert.match(await waitFor('the demo controller', () => ended() ? out : /^Demo controller /m.exec(out) && out, { timeoutMs: 60000 }),
          /^Demo tunnel: not set up, not run as root/m);
        // The shell has started its local service and its web engine.
        const programs = () => cgroup.processes().map((p) => path.basename(p.program));
        await waitFor('the local service and the web engine', () => {
          assert.equal(ended(), false, out);
          const running = programs();
          return running.includes('client') && running.includes('QtWebEngineProcess');
        }, { timeoutMs: 120000 });
        const started = programs();
        const left = await endAndLeftOver(child, signal, cgroup);
        assert.equal(child.exitCode, { SIGINT: 130, SIGTERM: 143 }[signal], out);
        assert.deepEqual(left, [], `left over, of ${started.join(' ')}`);
        assert.deepEqual(fs.readdirSync(tmp).filter((f) => f !== 'deployment.json'), [], 'files left in the temporary directory');
      } finally {
        await endAndLeftOver(child, 'SIGKILL', cgroup);
        await cgroup.remove().catch((e) => console.error(`removing the cgroup: ${e.message}`));
        fs.rmSync(user.root, { recursive: true, force: true });
        fs.rmSync(tmp, { recursive: true, force: true });
      }
    });
  }
}
