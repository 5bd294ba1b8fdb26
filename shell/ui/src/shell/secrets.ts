import { bridge } from './bridge';

/** The operating system's protected per-user store; null when nothing is stored. */
export const getSecret = (key: string) => bridge().secrets.get(key);
/** False when no protected store is reachable (nothing is kept then). */
export const setSecret = (key: string, value: string) => bridge().secrets.set(key, value);
export const deleteSecret = (key: string) => bridge().secrets.delete(key);
