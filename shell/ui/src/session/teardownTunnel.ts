import { killV2ray, runVpnHelper } from '../tunnel/helpers';
import { log } from '../shell/log';

/** Takes the tunnel and its carrier down; waits for neither. */
export function teardownTunnel(): void {
  runVpnHelper('remove').catch((e) => log.error(`vpn remove failed: ${e}`));
  killV2ray().catch((e) => log.error(`kill v2ray failed: ${e}`));
}
