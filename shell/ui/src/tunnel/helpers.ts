import { killProcessByName } from '../shell/commands';
import { appDataDir, join } from '../shell/fs';
import { execute, spawn, type ChildOutput } from '../shell/sidecars';

/** The tunnel helper's input file and the carrier's, in the application-data directory. */
export const TUNNEL_CONFIG_FILE = 'tavrel.conf';
export const V2RAY_CONFIG_FILE = 'v2ray.json';
export const V2RAY_IMAGE = 'v2ray.exe';
export const DOTNET_POLL_MS = 1000;

export const tunnelConfigPath = async () => join(await appDataDir(), TUNNEL_CONFIG_FILE);
export const v2rayConfigPath = async () => join(await appDataDir(), V2RAY_CONFIG_FILE);

/**
 * Runs the tunnel helper and waits for it: "add" or "remove" with the tunnel
 * configuration file, or, without an action, the runtime check.
 */
export async function runVpnHelper(action?: 'add' | 'remove'): Promise<ChildOutput> {
  const args = action ? [action, await tunnelConfigPath()] : ['check', 'dotnet'];
  return execute('sidecar/vpn', args, { encoding: 'GBK' });
}

/** False when the helper reports its runtime missing (a "Download" hint on standard error). */
export async function isDotnetReady(): Promise<boolean> {
  const out = await runVpnHelper();
  return !out.stderr.includes('Download');
}

/** Resolves once the helper's runtime is present, asking once a second. */
export async function waitForDotnet(sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms))): Promise<void> {
  while (!(await isDotnetReady())) await sleep(DOTNET_POLL_MS);
}

/** Starts the carrier with its configuration file; it runs until killed by name. */
export async function startV2ray(): Promise<number> {
  return spawn('sidecar/v2ray', ['run', '-config', await v2rayConfigPath()]);
}

export async function killV2ray(): Promise<void> {
  await killProcessByName(V2RAY_IMAGE);
}
