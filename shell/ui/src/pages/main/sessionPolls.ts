export const POSTURE_SYNC_MS = 20_000;
export const TOKEN_CHECK_MS = 10_000;

export interface PollClient {
  /** Device posture, then the terminal check. */
  sync(): Promise<unknown>;
  checkUserToken(): Promise<unknown>;
}

/**
 * The logged-in session's own polls: the device posture every 20 s and the
 * token every 10 s, each first one period after the start. Their replies
 * matter only through the client's reply policy. Returns the stop function.
 */
export function startSessionPolls(client: PollClient, onError: (what: string, e: unknown) => void): () => void {
  const timers = [
    setInterval(() => void client.sync().catch((e) => onError('sync', e)), POSTURE_SYNC_MS),
    setInterval(() => void client.checkUserToken().catch((e) => onError('token check', e)), TOKEN_CHECK_MS),
  ];
  return () => timers.forEach(clearInterval);
}
