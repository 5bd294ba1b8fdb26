import { bridge } from './bridge';

export const download = (url: string, path: string, progress?: (received: number, total: number) => void) =>
  bridge().download(url, path, progress);
