export const CONNECTION_CHECK_MS = 1000;
export const SELF_HEAL_MS = 5000;

type Log = { debug(m: string): void; info(m: string): void };

/**
 * Asks the tunnel check every second and reports each answer that differs
 * from the one before (the first is compared with false). A check still
 * running when the next second comes is not joined by another. Returns the
 * stop function.
 */
export function watchConnection(
  check: () => Promise<boolean>,
  onChange: (connected: boolean) => void,
  log: Log,
): () => void {
  let last = false;
  let busy = false;
  let stopped = false;
  const timer = setInterval(() => {
    if (busy) return;
    busy = true;
    check()
      .then(
        (now) => {
          if (stopped || now === last) return;
          last = now;
          log.info(`WG状态改变: ${now ? '已连接' : '未连接'}`);
          onChange(now);
        },
        () => {},
      )
      .finally(() => {
        busy = false;
      });
  }, CONNECTION_CHECK_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

export interface SelfHealDeps {
  check(): Promise<boolean>;
  /** Read when the timer fires: the session may have ended meanwhile. */
  loggedIn(): boolean;
  disconnect(): Promise<void>;
  /** Connects for the protocol in force when it runs. */
  connect(): Promise<void>;
  log: Log;
}

/**
 * Five seconds after a connect starts, one more look: a tunnel that is still
 * down while someone is logged in is taken down and made again, once.
 * Returns the cancel function.
 */
export function armSelfHeal(d: SelfHealDeps): () => void {
  const timer = setTimeout(async () => {
    const up = await d.check().catch(() => false);
    d.log.debug(`res===>${up}`);
    if (up || !d.loggedIn()) return;
    await d.disconnect();
    await d.connect();
  }, SELF_HEAL_MS);
  return () => clearTimeout(timer);
}
