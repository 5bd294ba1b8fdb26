import { customAlphabet } from 'nanoid';

/** One configured controller: `url` is host and port joined by ":". */
export interface ControllerEntry {
  id: string;
  url: string;
  remark: string;
}

export const CONTROLLER_KEY = 'controller';
export const CURRENT_CONTROLLER_KEY = 'current-controller';

// nanoid's default alphabet is exactly A-Z, a-z, 0-9, "_" and "-", drawn from
// the platform's cryptographic random source.
const makeId = customAlphabet('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-', 21);
export const newControllerId = (): string => makeId();

function readJson<T>(storage: Storage, key: string, fallback: T): T {
  const text = storage.getItem(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

export function readControllers(storage: Storage = localStorage): ControllerEntry[] {
  const list = readJson<unknown>(storage, CONTROLLER_KEY, []);
  if (!Array.isArray(list)) return [];
  // Entries of another shape (an older or foreign writer) are not offered.
  return list.filter(
    (e): e is ControllerEntry => !!e && typeof e === 'object' && typeof e.url === 'string' && typeof e.id === 'string',
  );
}

export function writeControllers(list: ControllerEntry[], storage: Storage = localStorage) {
  storage.setItem(CONTROLLER_KEY, JSON.stringify(list));
}

export function readCurrentController(storage: Storage = localStorage): string {
  const v = readJson<unknown>(storage, CURRENT_CONTROLLER_KEY, '');
  return typeof v === 'string' ? v : '';
}

export function writeCurrentController(url: string, storage: Storage = localStorage) {
  storage.setItem(CURRENT_CONTROLLER_KEY, JSON.stringify(url));
}

/**
 * The choice that agrees with the list: the stored one while it names an
 * entry, else the first entry's address; nothing when the list is empty.
 */
export function consistentChoice(list: ControllerEntry[], current: string): string {
  if (list.length === 0) return '';
  if (current && list.some((e) => e.url === current)) return current;
  return list[0].url;
}

/** How an entry reads in the start page's selector. */
export const entryLabel = (e: ControllerEntry) => (e.remark ? `${e.url}(${e.remark})` : e.url);

/** Host text and port number of a controller address. */
export function splitControllerUrl(url: string): { host: string; portText: string; port: number } {
  const [host, portText = ''] = url.split(':');
  return { host, portText, port: parseInt(portText, 10) };
}
