// A real tunnel from the page: the shell, the local service and the
// reference controller in a client namespace, a WireGuard gateway (and a
// V2Ray server in front of it) in a gateway namespace, both made by this
// test. Logging in brings the tunnel up over UDP; the tray's TCP switch
// carries it through V2Ray; a gateway that is down at first is healed by
// the one repeat five seconds after the connect.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { screenshot, waitFor } from './harness.mjs';
import { inNamespaces } from './netns_fixtures.mjs';
import { seedControllers, selfHealLooks, startController, startSessionShell } from './session_fixtures.mjs';
import { backToLogin, editData, goTo, loginThroughForm, reachLogin, route } from './login_fixtures.mjs';
import { explained } from './login_fixtures.mjs';
import {
  ACCOUNT,
  interfaceExists,
  localSockets,
  makeGateway,
  peerEndpoint,
  pingThroughTunnel,
  recordStatus,
  selfHealSettled,
  V2RAY_ACCESS_LOG,
  V2RAY_OPEN_PORT,
  WIRE_GATEWAY,
  WG_PORT,
  wireInterface,
} from './tunnel_fixtures.mjs';

const env = await inNamespaces(import.meta.filename, ['c', 'g'], ([c, g]) => makeGateway(c, g));

if (env) {
  let ctl;
  let shell;

  before(async () => {
    ctl = await startController({ data: env.org });
    shell = await startSessionShell();
    await seedControllers(shell, [ctl.url]);
    await explained(shell, () => reachLogin(shell));
  });

  after(async () => {
    await shell?.stop();
    await ctl?.stop();
    fs.rmSync(env.dir, { recursive: true, force: true });
  });

  // What a user sees, when TAVREL_SCREENSHOTS names a folder for it.
  const shot = (name) => {
    if (process.env.TAVREL_SCREENSHOTS) screenshot(shell.display.display, path.join(process.env.TAVREL_SCREENSHOTS, `${name}.png`));
  };
  const tunnelFile = (name) => path.join(shell.user.appData, name);
  // The shim's core reads the configuration it rebuilt, not v2ray.json: the
  // shell's own look finds the core its shim started.
  const v2rayRuns = () => shell.invoke('find_process', { processName: 'v2ray.exe' });
  const connectsLogged = () => shell.logLines().filter((l) => l.includes('协议连接'));

  test('UDP: the status goes 已断开, 连接中, 已连接 and a ping through the tunnel reaches the gateway', async () => {
    const statuses = await recordStatus(shell);
    const looksBefore = selfHealLooks(shell);
    await loginThroughForm(shell, ACCOUNT, env.password);
    await waitFor('已连接', async () => (await statuses()).includes('已连接'), { timeoutMs: 60000 });
    if (await selfHealSettled(shell, looksBefore, statuses)) assert.deepEqual(await statuses(), ['已断开', '连接中', '已连接']);
    else assert.deepEqual((await statuses()).slice(0, 2), ['已断开', '连接中']);
    await shot('main-connected-udp');
    assert.equal(pingThroughTunnel(), true);
    assert.equal(peerEndpoint(), `${WIRE_GATEWAY}:${WG_PORT}`);
    assert.equal(fs.readFileSync(tunnelFile('tavrel.conf'), 'utf8'), fs.readFileSync(path.join(env.dir, 'client-wg.conf'), 'utf8').replace('[ProtectServer]', ''));
    assert.equal(fs.existsSync(tunnelFile('v2ray.json')), false);
    assert.equal(await v2rayRuns(), false);
  });

  test('the tray switch to TCP reconnects through V2Ray and the check answers again', async () => {
    const statuses = await recordStatus(shell);
    const looksBefore = selfHealLooks(shell);
    assert.deepEqual(await shell.hook({ op: 'tray', id: 'tcp' }), { ok: true });
    await waitFor('a reconnect over TCP', async () => {
      const seen = await statuses();
      return seen.includes('已断开') && seen[seen.length - 1] === '已连接';
    }, { timeoutMs: 60000 });
    await selfHealSettled(shell, looksBefore, statuses);
    await shot('main-connected-tcp');
    const endpoint = peerEndpoint();
    assert.match(endpoint, /^127\.0\.0\.1:\d+$/);
    const v2ray = JSON.parse(fs.readFileSync(tunnelFile('v2ray.json'), 'utf8'));
    assert.equal(`127.0.0.1:${v2ray.inbounds[0].port}`, endpoint);
    assert.equal(await v2rayRuns(), true);
    assert.equal(pingThroughTunnel(), true);
    assert.match(connectsLogged().at(-1), /使用 tcp 协议连接/);
    // The controller's configuration asked for an open proxy, an inbound off
    // loopback and a log file: the core serves only its loopback inbound.
    const port = Number(endpoint.split(':')[1]);
    const all = ['tcp', 'udp', 'tcp6', 'udp6'].flatMap(localSockets);
    assert.equal(all.some((s) => s.endsWith(`:${V2RAY_OPEN_PORT}`)), false, all.join(' '));
    assert.equal(all.filter((s) => s.endsWith(`:${port}`)).join(' '), `127.0.0.1:${port}`);
    assert.equal(fs.existsSync(path.join(env.dir, V2RAY_ACCESS_LOG)), false);
  });

  test('a gateway down at first is healed by the one repeat five seconds after the connect', async () => {
    // Leave the main layout, take the tunnel down and go back to UDP from
    // the start page, where no tunnel follows the switch.
    await backToLogin(shell);
    await shell.bridge(async (t, file) => t.shell.execute('sidecar/vpn', ['remove', file]), tunnelFile('tavrel.conf'));
    await shell.invoke('kill_process_by_name', { processName: 'v2ray.exe' });
    assert.deepEqual(await shell.hook({ op: 'tray', id: 'udp' }), { ok: true });
    const wire = wireInterface();
    const before = connectsLogged().length;
    const healsFound = () => shell.logLines().filter((l) => l.includes('res===>false')).length;
    const healsBefore = healsFound();
    const statuses = await recordStatus(shell);
    execFileSync('ip', ['link', 'set', wire, 'down']);
    try {
      await loginThroughForm(shell, ACCOUNT, env.password);
      await waitFor('the self-heal to find the tunnel down', () => healsFound() > healsBefore, {
        timeoutMs: 30000,
      });
    } finally {
      execFileSync('ip', ['link', 'set', wire, 'up']);
    }
    await waitFor('已连接 after the repeat', async () => (await statuses()).at(-1) === '已连接', { timeoutMs: 60000 });
    // Never connected before the repeat took the tunnel down: the status
    // read "连接中" until the repeat's own "已断开".
    assert.deepEqual((await statuses()).slice(0, 3), ['已断开', '连接中', '已断开']);
    assert.equal(pingThroughTunnel(), true);
    const connects = connectsLogged().slice(before);
    assert.deepEqual(connects.map((l) => /使用 (\w+) 协议连接/.exec(l)[1]), ['udp', 'udp']);
    assert.equal(await route(shell), '/main');
  });

  test('disconnect takes the interface down: the gateway page finds no gateway left', async () => {
    assert.equal(interfaceExists('tavrel'), true);
    const statuses = await recordStatus(shell);
    await editData(ctl, (d) => (d.gateways = []));
    await goTo(shell, '/main/gateway');
    await waitFor('the tunnel interface to go', () => !interfaceExists('tavrel'), { timeoutMs: 60000 });
    await waitFor('已断开', async () => (await statuses()).at(-1) === '已断开');
    await shot('main-disconnected');
    assert.equal(pingThroughTunnel(), false);
  });
}
