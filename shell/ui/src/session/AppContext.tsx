import { createContext, useContext } from 'react';
import type { LocalServiceClient } from '../service/LocalServiceClient';

export type Protocol = 'udp' | 'tcp';

export interface AppContextValue {
  client: LocalServiceClient;
  /** The logged-in account; the session marker that keeps the background polls running. */
  account?: string;
  protocol: Protocol;
  setAccount(account?: string): void;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useAppContext(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error('useAppContext outside RootLayout');
  return value;
}

/** Local storage key of the account (JSON text); it survives a restart. */
export const ACCOUNT_KEY = 'account';

export function readAccount(storage: Storage = localStorage): string | undefined {
  const text = storage.getItem(ACCOUNT_KEY);
  if (text === null) return undefined;
  try {
    const v = JSON.parse(text);
    return typeof v === 'string' && v ? v : undefined;
  } catch {
    return undefined;
  }
}

export function writeAccount(account: string | undefined, storage: Storage = localStorage) {
  if (account === undefined) storage.removeItem(ACCOUNT_KEY);
  else storage.setItem(ACCOUNT_KEY, JSON.stringify(account));
}
