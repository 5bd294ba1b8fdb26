import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetStartPollCount, waitConnected } from './waitConnected';

beforeEach(() => {
  vi.useFakeTimers();
  resetStartPollCount();
});
afterEach(() => vi.useRealTimers());

function fakeClient(connectedAfterMs: number) {
  const start = Date.now();
  return {
    getContentState: vi.fn(() => Date.now() - start >= connectedAfterMs),
    connect: vi.fn(async () => {}),
  };
}

describe('"下一步" waits for the service', () => {
  it.each([
    // connected at once: no second connect
    { after: 0, connects: 0 },
    // six looks (0 … 2.5 s) fail, the sixth passes the limit: one connect
    { after: 2600, connects: 1 },
    { after: 5500, connects: 1 },
    { after: 6000, connects: 2 },
  ])('connected after $after ms → $connects extra connects', async ({ after, connects }) => {
    const client = fakeClient(after);
    let done = false;
    void waitConnected(client, () => true).then((ok) => (done = ok));
    await vi.advanceTimersByTimeAsync(after + 500);
    expect(done).toBe(true);
    expect(client.connect).toHaveBeenCalledTimes(connects);
  });

  it('stops when the page goes away', async () => {
    const client = fakeClient(Number.POSITIVE_INFINITY);
    let shown = true;
    let result: boolean | undefined;
    void waitConnected(client, () => shown).then((ok) => (result = ok));
    await vi.advanceTimersByTimeAsync(1000);
    shown = false;
    await vi.advanceTimersByTimeAsync(500);
    expect(result).toBe(false);
    const looks = client.getContentState.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(client.getContentState.mock.calls.length).toBe(looks);
  });
});
