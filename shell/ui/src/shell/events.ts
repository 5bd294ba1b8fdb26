import type { ShellEvent, TavrelBridge } from '../tavrel';
import { bridge } from './bridge';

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

/** `subscribe` over the shell's own event channel. */
export function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): () => void {
  return subscribe<T>((name, h) => bridge().listen(name, h), event, handler);
}

/**
 * The same late-unsubscribe guard for any registration the shell answers with
 * an unlisten function (close requests, resizes).
 */
export function track(registration: Promise<() => void>): () => void {
  let stopped = false;
  let unlisten: (() => void) | undefined;
  registration.then(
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

/** Raises an event to every listener of every page of the shell. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return bridge().emit(event, payload);
}
