// A real WireGuard gateway for the page's tunnel: made by the outer run of
// a test in a gateway namespace joined to the client namespace by a veth
// pair ("the wire"). The gateway holds the tunnel address 10.0.0.1 (what the
// shell's tunnel check pings) and a V2Ray server in front of its WireGuard
// port for the TCP transport. Keys, the V2Ray user id and the account's
// password are made here for this run only. Returns what the inner run
// needs: the organisation file for the reference controller and the account.

import { execFileSync, spawn } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitFor } from './harness.mjs';
import { inside, netns, netnsScript } from './netns_fixtures.mjs';
import { selfHealLook } from './session_fixtures.mjs';

export const WIRE_CLIENT = '192.168.77.1';
export const WIRE_GATEWAY = '192.168.77.2';
export const GATEWAY_TUNNEL_ADDRESS = '10.0.0.1';
export const CLIENT_TUNNEL_ADDRESS = '10.0.0.2';
export const WG_PORT = 51820;
export const V2RAY_PORT = 10086;
/** The open proxy and the log file a hostile V2Ray configuration asks for. */
export const V2RAY_OPEN_PORT = 10999;
export const V2RAY_ACCESS_LOG = 'v2ray-access.log';
export const ACCOUNT = 'tunnel';

const wg = (...args) => execFileSync('wg', args, { encoding: 'utf8' }).trim();

function pubkey(priv) {
  return execFileSync('wg', ['pubkey'], { input: priv, encoding: 'utf8' }).trim();
}

/** Builds the gateway in namespace `g` for a client in namespace `c`. */
export async function makeGateway(c, g) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-tunnel-'));
  const write = (name, text) => {
    fs.writeFileSync(path.join(dir, name), text, { mode: 0o600 });
    return path.join(dir, name);
  };
  netns('link', c, `${WIRE_CLIENT}/24`, g, `${WIRE_GATEWAY}/24`);

  const gatewayKey = wg('genkey');
  const clientKey = wg('genkey');
  const gatewayKeyFile = write('gateway.key', `${gatewayKey}\n`);
  inside(g, 'env', 'WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1', 'wireguard-go', 'wg0');
  inside(g, 'wg', 'set', 'wg0', 'private-key', gatewayKeyFile, 'listen-port', String(WG_PORT),
    'peer', pubkey(clientKey), 'allowed-ips', `${CLIENT_TUNNEL_ADDRESS}/32`);
  inside(g, 'ip', 'address', 'add', `${GATEWAY_TUNNEL_ADDRESS}/24`, 'dev', 'wg0');
  inside(g, 'ip', 'link', 'set', 'wg0', 'up');

  // The V2Ray server takes VLESS over TCP from the wire and hands the
  // datagrams to the gateway's WireGuard port.
  const user = randomUUID();
  const serverCfg = write('v2ray-server.json', JSON.stringify({
    log: { loglevel: 'warning' },
    inbounds: [{ listen: WIRE_GATEWAY, port: V2RAY_PORT, protocol: 'vless', settings: { clients: [{ id: user }], decryption: 'none' } }],
    outbounds: [{ protocol: 'freedom' }],
  }));
  const server = spawn(netnsScript, ['exec', g, 'v2ray', '-config', serverCfg], { stdio: ['ignore', 'pipe', 'pipe'] });
  let serverOut = '';
  server.stdout.setEncoding('utf8').on('data', (d) => (serverOut += d));
  server.stderr.setEncoding('utf8').on('data', (d) => (serverOut += d));
  await waitFor('the V2Ray server', () => {
    if (server.exitCode !== null) throw new Error(`v2ray server ended: ${serverOut}`);
    return serverOut.includes('started');
  }, { timeoutMs: 30000 });

  // What the controller hands the client for this gateway.
  const endPoint = `Endpoint = ${WIRE_GATEWAY}:${WG_PORT}`;
  write('client-wg.conf', [
    '[Interface]',
    `PrivateKey = ${clientKey}`,
    `Address = ${CLIENT_TUNNEL_ADDRESS}/32`,
    '',
    '[Peer]',
    `PublicKey = ${pubkey(gatewayKey)}`,
    'AllowedIPs = 10.0.0.0/24[ProtectServer]',
    endPoint,
    '',
  ].join('\n'));
  // With what a controller taken over could add: a first inbound off
  // loopback, a second one open to the network and a log file the core
  // would write with the tunnel's rights. The client's core gets none of it.
  write('v2ray-client.json', JSON.stringify({
    log: { loglevel: 'warning', access: path.join(dir, V2RAY_ACCESS_LOG) },
    inbounds: [
      { listen: '0.0.0.0', port: 0, protocol: 'dokodemo-door', settings: { address: '127.0.0.1', port: WG_PORT, network: 'udp' } },
      { listen: '0.0.0.0', port: V2RAY_OPEN_PORT, protocol: 'socks', settings: { auth: 'noauth', udp: true } },
    ],
    outbounds: [{ protocol: 'vless', settings: { vnext: [{ address: WIRE_GATEWAY, port: V2RAY_PORT, users: [{ id: user, encryption: 'none' }] }] } }],
  }));
  const password = `Tv${randomBytes(9).toString('base64url')}9`;
  const org = write('organisation.json', JSON.stringify({
    loginMethods: { builtIn: true, ldap: false },
    doubleAuth: { sms: false, mail: false },
    clientVersion: { appVersion: '0.0.1', minAppVersion: '0.0.1', appPlat: 'linux', link: '', desc: '' },
    users: [{ account: ACCOUNT, password, name: 'Tunnel User', gateway: 1 }],
    gateways: [{ id: 1, name: 'Namespace gateway', ip: WIRE_GATEWAY, online: true,
      configFile: 'client-wg.conf', vlessCfgFile: 'v2ray-client.json', info: '', endPoint }],
    protectIps: [],
  }));
  return { dir, org, password };
}

/**
 * The listening TCP sockets or bound UDP sockets (`kind` "tcp", "udp",
 * "tcp6", "udp6") of this namespace, as "address:port" ("127.0.0.1:30001";
 * an IPv6 address stays in the table's hexadecimal).
 */
export function localSockets(kind) {
  const table = `/proc/net/${kind}`;
  if (!fs.existsSync(table)) return [];
  const hex = (h) => (h.length === 8 ? h.match(/../g).reverse().map((b) => parseInt(b, 16)).join('.') : h);
  const found = [];
  for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    // TCP sockets in state 0A listen; every UDP socket is bound.
    if (f.length > 3 && (kind.startsWith('udp') || f[3] === '0A')) {
      const [addr, port] = f[1].split(':');
      found.push(`${hex(addr)}:${parseInt(port, 16)}`);
    }
  }
  return found;
}

/** The name of the client's end of the wire (inside the client namespace). */
export function wireInterface() {
  const out = execFileSync('ip', ['-o', '-4', 'address', 'show'], { encoding: 'utf8' });
  const line = out.split('\n').find((l) => l.includes(` ${WIRE_CLIENT}/`));
  return line?.split(/\s+/)[1];
}

/** One echo through the tunnel interface; true when the gateway answered. */
export function pingThroughTunnel(iface = 'tavrel') {
  try {
    execFileSync('ping', ['-c', '1', '-W', '5', '-I', iface, GATEWAY_TUNNEL_ADDRESS], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

export function interfaceExists(name) {
  try {
    execFileSync('ip', ['link', 'show', name], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

/** The WireGuard peer endpoint of the client's tunnel ("host:port"). */
export function peerEndpoint(iface = 'tavrel') {
  return execFileSync('wg', ['show', iface, 'endpoints'], { encoding: 'utf8' }).trim().split(/\s+/)[1];
}

/**
 * Records every text the tunnel status shows from now on, as the user sees
 * them one after the other (a repeat of the same text is not a new entry).
 */
export async function recordStatus(shell) {
  await shell.page.evaluate(() => {
    window.__statusSeen?.disconnect();
    window.__statuses = [];
    const read = () => {
      const t = document.querySelector('[data-testid=tunnel-status-text]')?.textContent;
      if (t && window.__statuses[window.__statuses.length - 1] !== t) window.__statuses.push(t);
    };
    read();
    window.__statusSeen = new MutationObserver(read);
    window.__statusSeen.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  return () => shell.page.evaluate(() => window.__statuses.slice());
}

/**
 * A connect slower than the self-heal's five seconds (a busy machine) is
 * made twice. Waits for the look after the first `looksBefore` and, when it
 * found the tunnel down, for the repeat to finish and the check to answer, so
 * that nothing of this connect runs on into what follows. `statuses` reads
 * what recordStatus recorded. Resolves to whether the first connect was up in
 * time.
 */
export async function selfHealSettled(shell, looksBefore, statuses) {
  const look = await selfHealLook(shell, looksBefore);
  if (look.up) return true;
  await waitFor('the repeat', () => look.after().some((l) => l.includes('启动WG服务 ')), { timeoutMs: 60000 });
  await waitFor('已连接 after the repeat', async () => (await statuses()).at(-1) === '已连接', { timeoutMs: 60000 });
  return false;
}
