import { upgrade } from '../../shell/commands';
import { download } from '../../shell/download';
import { appDataDir, exists, join, mkdir } from '../../shell/fs';
import { log } from '../../shell/log';

/** The `data` of an `AppVersionCheck` reply. */
export interface UpdateRecord {
  latest: boolean;
  appVersion: string;
  appPlat: string;
  link: string;
  desc: string;
}

export const UPDATE_DIR = 'update';
export const DEFAULT_INSTALLER = 'default.exe';
/** Shown instead of downloading from a link that is not https. */
export const UNSAFE_LINK_TEXT = '更新地址不是https地址，已取消升级';

/**
 * The installer runs with the user's rights and ends the program, so it is
 * fetched only over https (the shell's download verifies the certificate);
 * a plain or malformed link is refused before anything is fetched.
 */
export function isSafeLink(link: string): boolean {
  try {
    const url = new URL(link);
    return url.protocol === 'https:' && url.hostname !== '';
  } catch {
    return false;
  }
}

/** The last part of the link's path, or "default.exe" when that part is empty. */
export function installerFileName(link: string): string {
  const name = new URL(link).pathname.split('/').pop() ?? '';
  return name || DEFAULT_INSTALLER;
}

export interface UpgradeDeps {
  appDataDir(): Promise<string>;
  exists(path: string): Promise<boolean>;
  mkdir(path: string): Promise<void>;
  download(url: string, path: string): Promise<void>;
  upgrade(filepath: string): Promise<unknown>;
}

const shellDeps: UpgradeDeps = {
  appDataDir,
  exists,
  mkdir: (path) => mkdir(path, { recursive: true }),
  download: (url, path) => download(url, path),
  upgrade,
};

/**
 * Downloads the installer into the application-data directory's `update`
 * folder and hands it to the shell, which runs it and ends the program.
 * Rejects with a text the user can read when the link is refused or the
 * download fails; nothing runs then.
 */
export async function runUpgrade(record: UpdateRecord, deps: UpgradeDeps = shellDeps): Promise<void> {
  if (!isSafeLink(record.link)) {
    log.error(`升级地址被拒绝 ${record.link}`);
    throw new Error(UNSAFE_LINK_TEXT);
  }
  const dir = join(await deps.appDataDir(), UPDATE_DIR);
  if (!(await deps.exists(dir))) await deps.mkdir(dir);
  const file = join(dir, installerFileName(record.link));
  log.info(`下载更新 ${record.link}`);
  try {
    await deps.download(record.link, file);
  } catch (e) {
    log.error(`下载更新失败 ${e}`);
    throw new Error(`下载更新失败：${e instanceof Error ? e.message : String(e)}`);
  }
  await deps.upgrade(file);
}
