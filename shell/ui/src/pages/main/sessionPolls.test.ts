import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startSessionPolls } from './sessionPolls';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('startSessionPolls', () => {
  it('first fires one period after the start, then every period, until stopped', async () => {
    const calls: string[] = [];
    const client = {
      sync: async () => void calls.push(`sync@${Date.now()}`),
      checkUserToken: async () => void calls.push(`token@${Date.now()}`),
    };
    vi.setSystemTime(0);
    const stop = startSessionPolls(client, () => {});
    await vi.advanceTimersByTimeAsync(9_999);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(30_001);
    expect(calls).toEqual(['token@10000', 'sync@20000', 'token@20000', 'token@30000', 'sync@40000', 'token@40000']);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(6);
  });

  it('reports a failed poll and keeps polling', async () => {
    const errors: string[] = [];
    let tokenCalls = 0;
    const stop = startSessionPolls(
      {
        sync: async () => {},
        checkUserToken: async () => {
          tokenCalls += 1;
          throw new Error('bridge gone');
        },
      },
      (what, e) => errors.push(`${what}: ${(e as Error).message}`),
    );
    await vi.advanceTimersByTimeAsync(20_000);
    expect(tokenCalls).toBe(2);
    expect(errors).toEqual(['token check: bridge gone', 'token check: bridge gone']);
    stop();
  });
});
