import { describe, expect, it } from 'vitest';
import { subscribe } from './events';
import type { ShellEvent, TavrelBridge } from '../tavrel';

// A stand-in for window.tavrel.listen whose answer the test releases by hand.
function fakeListen() {
  const handlers = new Set<(e: ShellEvent<unknown>) => void>();
  let release: () => void = () => {};
  const answered = new Promise<void>((r) => (release = r));
  const listen = ((event: string, h: (e: ShellEvent<unknown>) => void) => {
    return answered.then(() => {
      handlers.add(h);
      return () => handlers.delete(h);
    });
  }) as TavrelBridge['listen'];
  const raise = (payload: unknown) => handlers.forEach((h) => h({ event: 'x', payload }));
  return { listen, raise, release, handlers };
}

describe('subscribe', () => {
  it('delivers events once the shell answered and stops on cleanup', async () => {
    const f = fakeListen();
    const seen: unknown[] = [];
    const stop = subscribe(f.listen, 'x', (e) => seen.push(e.payload));
    f.release();
    await Promise.resolve();
    await Promise.resolve();
    f.raise('tcp');
    stop();
    f.raise('udp');
    expect(seen).toEqual(['tcp']);
    expect(f.handlers.size).toBe(0);
  });

  it('unsubscribes when cleanup ran before the shell answered', async () => {
    const f = fakeListen();
    const seen: unknown[] = [];
    const stop = subscribe(f.listen, 'x', (e) => seen.push(e.payload));
    stop();
    f.release();
    await new Promise((r) => setTimeout(r, 0));
    f.raise('tcp');
    expect(seen).toEqual([]);
    expect(f.handlers.size).toBe(0);
  });
});
