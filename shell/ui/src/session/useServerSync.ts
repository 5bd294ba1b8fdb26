import { useEffect } from 'react';
import { useAppContext } from './AppContext';

export const SERVER_SYNC_MS = 10_000;

/** While an account is logged in, repeats the controller check every 10 s. */
export function useServerSync(): void {
  const { client, account } = useAppContext();
  useEffect(() => {
    if (!account) return;
    const timer = setInterval(() => {
      const ip = localStorage.getItem('ip');
      const port = localStorage.getItem('port');
      if (ip && port) void client.serverSync(ip, parseInt(port, 10));
    }, SERVER_SYNC_MS);
    return () => clearInterval(timer);
  }, [client, account]);
}
