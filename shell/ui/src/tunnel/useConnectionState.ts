import { useEffect, useState } from 'react';
import { checkConnect } from '../shell/commands';
import { log } from '../shell/log';
import { watchConnection } from './connectionWatch';

/** The tunnel check's last answer, asked every second while the caller is shown. */
export function useConnectionState(): boolean {
  const [isConnect, setIsConnect] = useState(false);
  useEffect(() => watchConnection(checkConnect, setIsConnect, log), []);
  return isConnect;
}
