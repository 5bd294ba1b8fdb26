// A real WireGuard gateway for the page's tunnel: made by the outer run of
// a test in a gateway namespace joined to the client namespace by a veth
// pair ("the wire"), by the same script as the local demo's gateway
// (testing/netns/tvr-gateway, whose layout this reads). The gateway holds the
// tunnel address 10.0.0.1 (what the shell's tunnel check pings) and a V2Ray
// server in front of its WireGuard port for the TCP transport. Keys, the
// V2Ray user id and the account's password are made for this run only.
// Returns what the inner run needs: the organisation file for the reference
// controller and the account.

import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { selfHealLook } from './session_fixtures.mjs';
import { waitFor } from './harness.mjs';

const sourceDir = process.env.TAVREL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
export const gatewayScript = path.join(sourceDir, 'testing/netns/tvr-gateway');
const layout = JSON.parse(execFileSync(gatewayScript, ['layout'], { encoding: 'utf8' }));

export const WIRE_CLIENT = layout.wireClient;
export const WIRE_GATEWAY = layout.wireGateway;
export const GATEWAY_TUNNEL_ADDRESS = layout.gatewayTunnel;
export const CLIENT_TUNNEL_ADDRESS = layout.clientTunnel;
export const WG_PORT = layout.wgPort;
export const V2RAY_PORT = layout.v2rayPort;
/** The open proxy and the log file a hostile V2Ray configuration asks for. */
export const V2RAY_OPEN_PORT = 10999;
export const V2RAY_ACCESS_LOG = 'v2ray-access.log';
export const ACCOUNT = 'tunnel';

/** Builds the gateway in namespace `g` for a client in namespace `c`. */
export async function makeGateway(c, g) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-tunnel-'));
  const write = (name, text) => {
    fs.writeFileSync(path.join(dir, name), text, { mode: 0o600 });
    return path.join(dir, name);
  };
  execFileSync(gatewayScript, ['up', dir, c, g], { stdio: ['ignore', 'pipe', 'pipe'] });

  // The client's V2Ray text with what a controller taken over could add: a
  // first inbound off loopback, a second one open to the network and a log
  // file the core would write with the tunnel's rights. The client's core
  // gets none of it.
  const clean = JSON.parse(fs.readFileSync(path.join(dir, 'v2ray-client.json'), 'utf8'));
  write('v2ray-client-hostile.json', JSON.stringify({
    log: { loglevel: 'warning', access: path.join(dir, V2RAY_ACCESS_LOG) },
    inbounds: [
      { ...clean.inbounds[0], listen: '0.0.0.0', port: 0, settings: { ...clean.inbounds[0].settings, network: 'udp' } },
      { listen: '0.0.0.0', port: V2RAY_OPEN_PORT, protocol: 'socks', settings: { auth: 'noauth', udp: true } },
    ],
    outbounds: clean.outbounds,
  }));
  const password = `Tv${randomBytes(9).toString('base64url')}9`;
  const org = write('organisation.json', JSON.stringify({
    loginMethods: { builtIn: true, ldap: false },
    doubleAuth: { sms: false, mail: false },
    clientVersion: { appVersion: '0.0.1', minAppVersion: '0.0.1', appPlat: 'linux', link: '', desc: '' },
    users: [{ account: ACCOUNT, password, name: 'Tunnel User', gateway: 1 }],
    gateways: [{ id: 1, name: 'Namespace gateway', ip: WIRE_GATEWAY, online: true,
      configFile: 'client-wg.conf', vlessCfgFile: 'v2ray-client-hostile.json', info: '',
      endPoint: `Endpoint = ${WIRE_GATEWAY}:${WG_PORT}` }],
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
