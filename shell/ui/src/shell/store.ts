import type { ShellStore } from '../tavrel';
import { bridge } from './bridge';

export type { ShellStore };

export const loadStore = (path: string) => bridge().store.load(path);

/** The shell's own settings file, shared with its tray. */
export const settingsStore = () => loadStore('settings.json');
