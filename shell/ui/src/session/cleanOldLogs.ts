import { appLogDir, join, readDir, remove } from '../shell/fs';
import { log } from '../shell/log';

/** Log files are kept this many days past the date in their name. */
export const LOG_KEEP_DAYS = 3;
const DAY_MS = 24 * 60 * 60 * 1000;

/**
 * True for a log name of three "_"-separated parts whose middle part is a
 * date (year-month-day, local midnight) more than three days before `now`.
 */
export function isOldLogName(name: string, now: Date): boolean {
  const parts = name.split('_');
  if (parts.length !== 3) return false;
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(parts[1]);
  if (!m) return false;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(year, month - 1, day);
  // 2024-02-31 is no date.
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return false;
  return now.getTime() > date.getTime() + LOG_KEEP_DAYS * DAY_MS;
}

/** Deletes the shell's log files whose date lies more than three days back. */
export async function cleanOldLogs(now = new Date()): Promise<void> {
  const dir = await appLogDir();
  for (const entry of await readDir(dir)) {
    if (!isOldLogName(entry.name, now)) continue;
    await remove(join(dir, entry.name)).catch((e) => log.error(`remove old log ${entry.name} failed: ${e}`));
  }
}
