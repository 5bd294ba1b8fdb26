import { bridge } from './bridge';

export const appDataDir = () => bridge().path.appDataDir();
export const appLogDir = () => bridge().path.appLogDir();
export const dataDir = () => bridge().path.dataDir();

export const readTextFile = (path: string) => bridge().fs.readTextFile(path);
export const writeTextFile = (path: string, contents: string) => bridge().fs.writeTextFile(path, contents);
export const exists = (path: string) => bridge().fs.exists(path);
export const mkdir = (path: string, options?: { recursive?: boolean }) => bridge().fs.mkdir(path, options);
export const remove = (path: string) => bridge().fs.remove(path);
export const readDir = (path: string) => bridge().fs.readDir(path);

/** The system's save dialog; null when the user cancelled it. */
export const saveDialog = (options?: { title?: string; defaultPath?: string; filters?: { name: string; extensions: string[] }[] }) =>
  bridge().dialog.save(options);

/** Joins path parts with the separator the directory itself uses. */
export function join(dir: string, ...parts: string[]): string {
  const sep = dir.includes('\\') && !dir.includes('/') ? '\\' : '/';
  return [dir.replace(/[\\/]+$/, ''), ...parts].join(sep);
}
