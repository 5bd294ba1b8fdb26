import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { armSelfHeal, watchConnection } from './connectionWatch';
import { tunnelStatus } from './TunnelContext';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const quiet = { debug: () => {}, info: () => {} };

describe('watchConnection', () => {
  it('asks every second and reports only changes, the first against false', async () => {
    const answers = [false, true, true, false];
    const seen: boolean[] = [];
    const lines: string[] = [];
    let asked = 0;
    const stop = watchConnection(
      async () => answers[asked++] ?? false,
      (v) => seen.push(v),
      { ...quiet, info: (m) => lines.push(m) },
    );
    await vi.advanceTimersByTimeAsync(999);
    expect(asked).toBe(0);
    await vi.advanceTimersByTimeAsync(3001);
    expect(asked).toBe(4);
    expect(seen).toEqual([true, false]);
    expect(lines).toEqual(['WG状态改变: 已连接', 'WG状态改变: 未连接']);
    stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(asked).toBe(4);
  });

  it('does not pile checks up behind a slow one', async () => {
    let asked = 0;
    let release: (v: boolean) => void = () => {};
    const stop = watchConnection(
      () => {
        asked += 1;
        return new Promise<boolean>((r) => (release = r));
      },
      () => {},
      quiet,
    );
    await vi.advanceTimersByTimeAsync(3000);
    expect(asked).toBe(1);
    release(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(asked).toBe(2);
    stop();
  });
});

describe('armSelfHeal', () => {
  function heal(opts: { up: boolean; loggedIn: boolean }) {
    const steps: string[] = [];
    const cancel = armSelfHeal({
      check: async () => {
        steps.push('check');
        return opts.up;
      },
      loggedIn: () => opts.loggedIn,
      disconnect: async () => void steps.push('disconnect'),
      connect: async () => void steps.push('connect'),
      log: { debug: (m) => steps.push(m), info: () => {} },
    });
    return { steps, cancel };
  }

  it.each([
    { up: false, loggedIn: true, want: ['check', 'res===>false', 'disconnect', 'connect'] },
    { up: true, loggedIn: true, want: ['check', 'res===>true'] },
    { up: false, loggedIn: false, want: ['check', 'res===>false'] },
  ])('tunnel up=$up, logged in=$loggedIn: $want', async ({ up, loggedIn, want }) => {
    const h = heal({ up, loggedIn });
    await vi.advanceTimersByTimeAsync(4999);
    expect(h.steps).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.steps).toEqual(want);
    // Once per start: nothing more, however long it waits.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.steps).toEqual(want);
  });

  it('reads the session and the protocol when it fires, not when it was armed', async () => {
    let loggedIn = false;
    let protocol = 'udp';
    const connects: string[] = [];
    armSelfHeal({
      check: async () => false,
      loggedIn: () => loggedIn,
      disconnect: async () => {},
      connect: async () => void connects.push(protocol),
      log: quiet,
    });
    loggedIn = true;
    protocol = 'tcp';
    await vi.advanceTimersByTimeAsync(5000);
    expect(connects).toEqual(['tcp']);
  });

  it('does nothing once cancelled', async () => {
    const h = heal({ up: false, loggedIn: true });
    h.cancel();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.steps).toEqual([]);
  });
});

describe('tunnelStatus', () => {
  it.each([
    [true, false, '已断开'],
    [true, true, '已断开'],
    [false, false, '连接中'],
    [false, true, '已连接'],
  ] as const)('disconnected=%s, check=%s reads %s', (disconnected, isConnect, text) => {
    expect(tunnelStatus(disconnected, isConnect)).toBe(text);
  });
});
