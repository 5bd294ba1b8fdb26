import { deleteSecret, getSecret, setSecret } from '../../shell/secrets';
import { log } from '../../shell/log';

/** What the page keeps per login method in local storage: never the password. */
export interface SavedLoginForm {
  account: string;
  rememberPassword: boolean;
}

export interface RestoredLogin extends SavedLoginForm {
  password: string;
}

/** "user1" for passwords, "user2" for LDAP: the local-storage key and the credential store's. */
export const savedLoginKey = (method: number) => `user${method}`;

export interface SavedLoginDeps {
  storage: Pick<Storage, 'getItem' | 'setItem'>;
  secrets: {
    get(key: string): Promise<string | null>;
    set(key: string, value: string): Promise<boolean>;
    delete(key: string): Promise<void>;
  };
  warn(message: string): void;
}

const shellDeps = (): SavedLoginDeps => ({
  storage: localStorage,
  secrets: { get: getSecret, set: setSecret, delete: deleteSecret },
  warn: log.warn,
});

// A store that fails, in whatever way, counts as no store: the login goes on.
async function attempt<T>(call: () => Promise<T>, fallback: T): Promise<T> {
  try {
    return await call();
  } catch {
    return fallback;
  }
}

/** The method's saved form, with the password from the protected store when it was remembered. */
export async function restoreLogin(method: number, d: SavedLoginDeps = shellDeps()): Promise<RestoredLogin | undefined> {
  const text = d.storage.getItem(savedLoginKey(method));
  if (text === null) return undefined;
  let saved: Partial<SavedLoginForm>;
  try {
    saved = JSON.parse(text) ?? {};
  } catch {
    return undefined;
  }
  const account = typeof saved.account === 'string' ? saved.account : '';
  const rememberPassword = saved.rememberPassword === true;
  const password = rememberPassword ? ((await attempt(() => d.secrets.get(savedLoginKey(method)), null)) ?? '') : '';
  return { account, rememberPassword, password };
}

/**
 * Keeps the form of a login that went through. The password goes to the
 * operating system's protected store only, and only when the user asked;
 * otherwise any password kept before is removed. Without a reachable store
 * nothing is kept and one line says so.
 */
export async function keepLogin(method: number, form: RestoredLogin, d: SavedLoginDeps = shellDeps()): Promise<void> {
  const key = savedLoginKey(method);
  const saved: SavedLoginForm = { account: form.account, rememberPassword: form.rememberPassword };
  d.storage.setItem(key, JSON.stringify(saved));
  if (form.rememberPassword) {
    const kept = await attempt(() => d.secrets.set(key, form.password), false);
    if (!kept) d.warn('no protected credential store is reachable: the password is not remembered');
  } else {
    await attempt(() => d.secrets.delete(key), undefined);
  }
}
