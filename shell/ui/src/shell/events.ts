import type { ShellEvent, TavrelBridge } from '../tavrel';

type Listen = TavrelBridge['listen'];

/**
 * Subscribes to a shell event from a React effect. The shell answers `listen`
 * asynchronously, so the effect's cleanup may run before the subscription
 * exists; the returned stop function then unsubscribes as soon as it does,
 * and no handler call is delivered after stop.
 */
export function subscribe<T>(listen: Listen, event: string, handler: (e: ShellEvent<T>) => void): () => void {
  let stopped = false;
  let unlisten: (() => void) | undefined;
  listen<T>(event, (e) => {
    if (!stopped) handler(e);
  }).then(
    (fn) => {
      if (stopped) fn();
      else unlisten = fn;
    },
    () => {},
  );
  return () => {
    if (stopped) return;
    stopped = true;
    unlisten?.();
  };
}
