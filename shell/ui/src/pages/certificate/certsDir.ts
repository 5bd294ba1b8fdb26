import { appDataDir, exists } from '../../shell/fs';

// Where a client certificate made for this user would lie.
export async function getCertsDir(): Promise<string> {
  const base = await appDataDir();
  return `${base.replace(/[\\/]+$/, '')}/certs`;
}

export async function hasClientCertificate(): Promise<boolean> {
  const dir = await getCertsDir();
  return (await exists(dir)) && (await exists(`${dir}/client.key`));
}
