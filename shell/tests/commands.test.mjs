// The shell's commands called from the page through the real bridge.
//
// The shell runs in a PID namespace of its own (unshare), so the commands
// that stop programs by name see only the helpers this test starts there and
// can never reach programs of the same name elsewhere on the machine.
// `check_connect` is not called here: it probes 10.0.0.1, which a test may
// only do inside a network namespace it made (see the core's namespace test).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { newUser, shellCopyWithHelpers, startDisplay, startShell, waitFor } from './harness.mjs';

const idleProgram = fs.readFileSync(process.env.TAVREL_IDLE_PROGRAM);
const deployment = JSON.parse(fs.readFileSync(process.env.TAVREL_DEPLOYMENT, 'utf8'));

let display;
let shell;

async function startIsolatedShell() {
  const user = newUser();
  const binary = shellCopyWithHelpers(user, { client: idleProgram, vpn: idleProgram, v2ray: idleProgram });
  const started = await startShell({
    display,
    user,
    binary: 'unshare',
    // sh stays the namespace's first process, so the shell is an ordinary one.
    args: ['--pid', '--fork', '--kill-child', '--mount-proc', 'sh', '-c', '"$0"; exit $?', binary],
    env: { TAVREL_DEPLOYMENT: process.env.TAVREL_DEPLOYMENT },
  });
  // unshare ignores SIGTERM while it waits; killing it takes the whole
  // namespace down with it.
  const stop = started.stop.bind(started);
  started.stop = async () => {
    if (started.process.exitCode === null && started.process.signalCode === null) {
      started.process.kill('SIGKILL');
      await once(started.process, 'exit');
    }
    await stop();
  };
  return started;
}

const running = (image) => shell.invoke('find_process', { processName: image });

async function startHelper(sidecar, args, image) {
  await shell.bridge((t, a) => t.shell.spawn(a.sidecar, a.args), { sidecar, args });
  await waitFor(`${image} to run`, () => running(image));
}

before(async () => {
  display = await startDisplay();
  shell = await startIsolatedShell();
  // The page starts its local service when it loads, and starts it again if
  // that process ends before its socket opens; the idle stand-in runs on and
  // never listens, so the page's connect gives up at its bound (30 s), and
  // from then on no service starts unless a test starts it.
  await waitFor('the page\'s first connect to give up', () => shell.logLines().some((l) => l.includes('connect failed')), {
    timeoutMs: 120000,
  });
});
after(async () => {
  await shell?.stop();
  await display?.stop();
});

test('unknown command names are rejected with the name they carried', async () => {
  for (const name of ['Upgrade', 'get_version', 'find_process ']) {
    await assert.rejects(shell.invoke(name, {}), (e) => e.message.includes(`command ${name} not found`));
  }
});

test('a missing, null or non-text argument is rejected naming the command and the key', async () => {
  const dest = path.join(shell.user.root, 'never.zip');
  // The page starts its local service when it loads; rejected calls, the
  // upgrade's above all, leave it running.
  await waitFor('the page\'s local service', () => running('client.exe'));
  const cases = [
    ['find_process', {}, 'processName'],
    ['find_process', { processName: null }, 'processName'],
    ['kill_process_by_name', { processName: 7 }, 'processName'],
    ['export_log', { src: shell.user.logs }, 'dest'],
    ['export_log', { src: shell.user.logs, dest: null }, 'dest'],
    ['upgrade', {}, 'filepath'],
  ];
  for (const [command, args, key] of cases) {
    await assert.rejects(shell.invoke(command, args), (e) =>
      e.message.includes(`invalid args \`${key}\` for command \`${command}\``),
    );
  }
  assert.equal(fs.existsSync(dest), false);
  assert.equal(await running('client.exe'), true);
});

test('find_process matches the image name exactly and kill_process_by_name stops it', async () => {
  await startHelper('sidecar/client', ['-port', '30999'], 'client.exe');
  assert.equal(await running('Client.exe'), false);
  assert.equal(await running('client'), false);
  assert.equal(await running('client.EXE'), false);

  assert.equal(await shell.invoke('kill_process_by_name', { processName: 'client.exe' }), null);
  assert.equal(await running('client.exe'), false);
  await waitFor('the kill line in the log', () =>
    shell.logLines().some((l) => /\[app\]\[DEBUG\] kill client\.exe$/.test(l)),
  );
  // Nothing of that name left: still null, no further line.
  const before = shell.logLines().filter((l) => l.includes('kill client.exe')).length;
  assert.equal(await shell.invoke('kill_process_by_name', { processName: 'client.exe' }), null);
  assert.equal(shell.logLines().filter((l) => l.includes('kill client.exe')).length, before);
});

test('close_all_process stops the local service and both tunnel helpers', async () => {
  await startHelper('sidecar/client', ['-port', '30998'], 'client.exe');
  await startHelper('sidecar/vpn', ['check', 'dotnet'], 'vpn.exe');
  await startHelper('sidecar/v2ray', ['run', '-config', 'none.json'], 'v2ray.exe');
  assert.equal(await shell.invoke('close_all_process', {}), null);
  for (const image of ['client.exe', 'vpn.exe', 'v2ray.exe']) assert.equal(await running(image), false, image);
});

// The processes whose parent is `pid`.
function childrenOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

const executableOf = (pid) => {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
};

test('the helpers\' image names reach only this user\'s helpers beside the shell', async () => {
  // Programs named `client` that are not the shell's helper: a copy elsewhere
  // and, as root, the very helper file run by another user. Both run inside
  // the shell's process namespace, where its snapshot sees them.
  const [nsInit] = childrenOf(shell.process.pid);
  const elsewhere = path.join(shell.user.root, 'elsewhere', 'client');
  const helper = path.join(shell.user.root, 'bin', 'client');
  fs.mkdirSync(path.dirname(elsewhere));
  fs.writeFileSync(elsewhere, idleProgram, { mode: 0o755 });
  const foreign = [{ argv: [elsewhere], exe: elsewhere }];
  if (process.getuid() === 0) {
    fs.chmodSync(shell.user.root, 0o755);
    fs.chmodSync(path.dirname(helper), 0o755);
    foreign.push({ argv: ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', helper], exe: helper });
  }
  const started = foreign.map(({ argv }) =>
    spawn('nsenter', ['--target', String(nsInit), '--pid', '--', ...argv], { stdio: 'ignore' }),
  );
  try {
    const pids = await waitFor('the foreign programs to run', () => {
      const found = started.map((p, i) => childrenOf(p.pid).find((c) => executableOf(c) === foreign[i].exe));
      return found.every(Boolean) ? found : null;
    });
    assert.equal(await running('client.exe'), false);

    await startHelper('sidecar/client', ['-port', '30997'], 'client.exe');
    assert.equal(await shell.invoke('kill_process_by_name', { processName: 'client.exe' }), null);
    assert.equal(await running('client.exe'), false);
    for (const [i, pid] of pids.entries()) assert.equal(executableOf(pid), foreign[i].exe, 'a foreign program was stopped');
  } finally {
    for (const p of started) {
      for (const c of childrenOf(p.pid)) process.kill(c, 'SIGKILL');
      if (p.exitCode === null && p.signalCode === null) await once(p, 'exit');
    }
  }
});

test('get_available_port skips a port that is taken', async () => {
  const first = await shell.invoke('get_available_port', {});
  assert.ok(Number.isInteger(first) && first >= 30000 && first <= 65534, String(first));
  const holder = net.createServer().listen(first, '127.0.0.1');
  await once(holder, 'listening');
  try {
    const second = await shell.invoke('get_available_port', {});
    assert.ok(Number.isInteger(second) && second >= 30000 && second <= 65534, String(second));
    assert.notEqual(second, first);
  } finally {
    holder.close();
  }
});

test('get_install_path is the parent of the directory holding the shell', async () => {
  assert.equal(await shell.invoke('get_install_path', {}), shell.user.root);
});

test('get_system_info answers the posture record with the operating system read at start', async () => {
  const info = await shell.invoke('get_system_info', {});
  assert.deepEqual(Object.keys(info).sort(), ['appList', 'mac', 'osNameTitle', 'osVersion', 'portList', 'processList']);
  assert.match(info.mac, /^[0-9A-F]{2}(:[0-9A-F]{2}){5}$/);
  const osRelease = fs.readFileSync('/etc/os-release', 'utf8');
  const pretty = /^PRETTY_NAME="?([^"\n]*)"?$/m.exec(osRelease)?.[1] ?? '';
  assert.equal(info.osNameTitle, pretty);
  for (const port of info.portList) assert.match(port, /^\d{5}$/);
  assert.ok(Array.isArray(info.processList) && Array.isArray(info.appList));
});

test('export_log writes the log directory into an archive that opens with the password', async () => {
  fs.writeFileSync(path.join(shell.user.logs, 'extra.log'), 'a line\n');
  const dest = path.join(shell.user.root, 'logs.zip');
  assert.equal(await shell.invoke('export_log', { src: shell.user.logs, dest }), null);
  const listing = execFileSync('unzip', ['-P', deployment.logArchivePassword, '-t', dest], { encoding: 'utf8' });
  assert.match(listing, /testing: extra\.log\s+OK/);
  assert.match(shell.stdout, /adding file ".*extra\.log" as "extra\.log" \.\.\./);
  assert.throws(() => execFileSync('unzip', ['-P', 'wrong', '-t', dest], { stdio: 'ignore' }));
});

test('upgrade stops the helpers, runs the installer silently into the shell directory and ends with 0', async () => {
  const upgrading = await startIsolatedShell();
  try {
    const previous = shell;
    shell = upgrading;
    await startHelper('sidecar/vpn', ['add', 'tavrel.conf'], 'vpn.exe');
    shell = previous;
    const installer = path.join(upgrading.user.root, 'setup.sh');
    const record = path.join(upgrading.user.root, 'installer-args');
    fs.writeFileSync(installer, `#!/bin/sh\nprintf '%s\\n' "$@" > '${record}'\n`, { mode: 0o755 });
    upgrading.invoke('upgrade', { filepath: installer }).catch(() => {});
    const { code } = await upgrading.exited();
    assert.equal(code, 0);
    assert.equal(fs.readFileSync(record, 'utf8'), `/S\n/R\n/D=${path.join(upgrading.user.root, 'bin')}\n`);
  } finally {
    await upgrading.stop();
  }
});
