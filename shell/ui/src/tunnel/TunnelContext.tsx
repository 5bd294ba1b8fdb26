import { createContext, useContext } from 'react';

export type TunnelStatus = '已断开' | '已连接' | '连接中';

export interface TunnelContextValue {
  /** The last answer of the tunnel check. */
  isConnect: boolean;
  status: TunnelStatus;
  /** Brings the tunnel up for the protocol in force; resolves when done. */
  connect(): Promise<void>;
  disconnect(): Promise<void>;
}

export const TunnelContext = createContext<TunnelContextValue | null>(null);

/** The tunnel of the main layout; only pages below it may ask. */
export function useTunnel(): TunnelContextValue {
  const value = useContext(TunnelContext);
  if (!value) throw new Error('useTunnel outside MainLayout');
  return value;
}

/**
 * "已断开" while no connect has finished since the last disconnect (or while
 * one runs); then "已连接" once the check answers, "连接中" until it does.
 */
export function tunnelStatus(disconnected: boolean, isConnect: boolean): TunnelStatus {
  if (disconnected) return '已断开';
  return isConnect ? '已连接' : '连接中';
}
