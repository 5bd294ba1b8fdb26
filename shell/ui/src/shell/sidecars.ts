import type { ChildOutput } from '../tavrel';
import { bridge } from './bridge';

export type { ChildOutput };
export type SidecarName = 'sidecar/vpn' | 'sidecar/v2ray' | 'sidecar/client';

/** Runs a helper beside the shell and waits for it. */
export const execute = (sidecar: SidecarName, args: string[], options?: { encoding?: string }) =>
  bridge().shell.execute(sidecar, args, options);

/** Starts a helper without waiting; answers its process id. */
export const spawn = (sidecar: SidecarName, args: string[]) => bridge().shell.spawn(sidecar, args);
