import type { Protocol } from '../session/AppContext';
import type { LocalServiceClient } from '../service/LocalServiceClient';
import { getAvailablePort, killProcessByName } from '../shell/commands';
import { appDataDir, join, writeTextFile } from '../shell/fs';
import { log } from '../shell/log';
import type { ChildOutput } from '../shell/sidecars';
import { runVpnHelper, startV2ray, TUNNEL_CONFIG_FILE, V2RAY_CONFIG_FILE, V2RAY_IMAGE } from './helpers';
import { rewriteEndpoint, v2rayConfigWithPort } from './tcpRewrite';

/** Local storage key of the gateway the user chose last (decimal text). */
export const GATEWAY_KEY = 'gateway';

export interface TunnelDeps {
  client: Pick<LocalServiceClient, 'gatewayList' | 'gatewaySet' | 'serverConfig'>;
  runVpnHelper(action: 'add' | 'remove'): Promise<ChildOutput>;
  killV2ray(): Promise<unknown>;
  startV2ray(): Promise<unknown>;
  getAvailablePort(): Promise<number | null>;
  /** Writes (replaces) a file of the application-data directory. */
  writeAppFile(name: string, text: string): Promise<void>;
  storedGateway(): string | null;
  /** MainLayout's `disconnected`. */
  setDisconnected(value: boolean): void;
  log: { debug(m: string): void; info(m: string): void; error(m: string): void };
}

export function shellTunnelDeps(
  client: TunnelDeps['client'],
  setDisconnected: (value: boolean) => void,
): TunnelDeps {
  return {
    client,
    runVpnHelper,
    killV2ray: () => killProcessByName(V2RAY_IMAGE),
    startV2ray,
    getAvailablePort,
    writeAppFile: async (name, text) => writeTextFile(join(await appDataDir(), name), text),
    storedGateway: () => localStorage.getItem(GATEWAY_KEY),
    setDisconnected,
    log,
  };
}

/**
 * Brings the tunnel up for `protocol`: the controller's configuration for
 * the chosen gateway goes to `tavrel.conf` and the helper adds it; in TCP
 * mode the endpoint is first pointed at a local V2Ray inbound that carries
 * the datagrams to the gateway. Failures are logged; the status then stays
 * "连接中" until the tunnel check answers.
 */
export async function connectTunnel(protocol: Protocol, d: TunnelDeps): Promise<void> {
  d.log.info(`使用 ${protocol} 协议连接`);
  d.setDisconnected(true);
  try {
    // A tunnel or carrier left from an earlier connect would hold the
    // interface name and the local port.
    await d.runVpnHelper('remove').catch((e) => d.log.error(`vpn remove failed: ${e}`));
    await d.killV2ray().catch((e) => d.log.error(`kill v2ray failed: ${e}`));

    const stored = d.storedGateway();
    if (stored !== null) {
      d.log.info(`自动连接网关 ${stored}`);
      const id = parseInt(stored, 10);
      const list = await d.client.gatewayList();
      if (Array.isArray(list.data) && list.data.some((g) => g.id === id)) {
        d.log.info(`设置网关 ${id}`);
        await d.client.gatewaySet(id);
      } else {
        d.log.error('网关不存在');
      }
    }

    const reply = await d.client.serverConfig();
    if (reply.error) return;
    let config = reply.data?.config ?? '';
    if (protocol === 'tcp') {
      const port = await d.getAvailablePort();
      if (port === null) {
        // Without a local port there is nothing to carry the tunnel: leave it
        // down rather than send UDP past the carrier the user chose.
        d.log.error('no free port for v2ray');
        return;
      }
      d.log.debug(`use port ${port}`);
      config = rewriteEndpoint(config, reply.data?.endPoint ?? '', port);
      const v2rayCfg = reply.data?.v2rayCfg ?? '';
      if (v2rayCfg) {
        try {
          await d.writeAppFile(V2RAY_CONFIG_FILE, v2rayConfigWithPort(v2rayCfg, port));
          d.log.info('启动v2ray服务');
          // Waits for the start only, not for the program: the carrier runs
          // until it is stopped by name.
          await d.startV2ray().catch((e) => d.log.error(`start v2ray failed: ${e}`));
        } catch (e) {
          d.log.error(`v2ray config failed: ${e instanceof Error ? e.message : e}`);
        }
      }
    }

    d.log.info('写入WG配置文件');
    await d.writeAppFile(TUNNEL_CONFIG_FILE, config);
    d.log.info('启动WG服务');
    const out = await d.runVpnHelper('add');
    if (out.stderr) d.log.error(`启动WG服务 异常 ${out.stderr}`);
    else d.log.info(`启动WG服务 结果${JSON.stringify(out)}`);
  } catch (e) {
    d.log.error(`connect failed: ${e instanceof Error ? e.message : e}`);
  } finally {
    d.setDisconnected(false);
  }
}

/** Takes the tunnel and its carrier down. */
export async function disconnectTunnel(d: TunnelDeps): Promise<void> {
  await d.runVpnHelper('remove').catch((e) => d.log.error(`vpn remove failed: ${e}`));
  d.setDisconnected(true);
  await d.killV2ray().catch((e) => d.log.error(`kill v2ray failed: ${e}`));
}
