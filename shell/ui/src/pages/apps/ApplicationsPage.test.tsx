// @vitest-environment jsdom
// The applications page's timers and cache over a stand-in local service:
// the list asked again every second while it fails, the application-set
// check every ten seconds, and the cache's fetches on focus.

import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { SWRConfig } from 'swr';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LocalServiceClient, Resp } from '../../service/LocalServiceClient';
import { AppContext } from '../../session/AppContext';
import { TunnelContext } from '../../tunnel/TunnelContext';
import ApplicationsPage from './ApplicationsPage';

vi.mock('../../shell/opener', () => ({ openUrl: vi.fn(async () => {}) }));

const ok = <T,>(data: T): Resp<T> => ({ code: 0, error: '', data, systemMsg: '' });
const failed: Resp = { code: 5001, error: '网络超时', data: null, systemMsg: '' };
const oneApp = ok({ total: 1, applications: [{ id: 1, name: 'Wiki', tags: [], accounts: [] }] });

beforeAll(() => {
  // The component library asks the window for media queries.
  window.matchMedia ??= ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addListener: () => {},
    removeListener: () => {},
    addEventListener: () => {},
    removeEventListener: () => {},
    dispatchEvent: () => false,
  })) as typeof window.matchMedia;
  // jsdom computes no styles of pseudo-elements; the library only measures.
  const computed = window.getComputedStyle.bind(window);
  window.getComputedStyle = (element: Element) => computed(element);
});

function stubClient(over: Partial<Record<keyof LocalServiceClient, unknown>>) {
  return {
    getAppList: vi.fn(async () => oneApp),
    tagList: vi.fn(async () => []),
    getUserInfo: vi.fn(async () => ok({ account: 'demo', name: 'Demo User' })),
    applicationUpgrade: vi.fn(async () => ok({ opt: 'normal', name: '' })),
    likeApp: vi.fn(async () => ok('OK')),
    accessLogReport: vi.fn(async () => ok('OK')),
    ...over,
  } as unknown as LocalServiceClient & Record<string, ReturnType<typeof vi.fn>>;
}

function show(client: LocalServiceClient, account: string | undefined, connect = vi.fn(async () => {})) {
  render(
    // A cache of its own per test.
    <SWRConfig value={{ provider: () => new Map() }}>
      <AppContext.Provider value={{ client, account, protocol: 'udp', setAccount: () => {} }}>
        <TunnelContext.Provider value={{ isConnect: false, status: '已断开', connect, disconnect: async () => {} }}>
          <ApplicationsPage />
        </TunnelContext.Provider>
      </AppContext.Provider>
    </SWRConfig>,
  );
  return connect;
}

// Lets timers due within `ms` fire and the promises they start settle.
const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// Rendering the component library is slow on a busy machine.
describe('applications page', { timeout: 30000 }, () => {
  it('asks for a failed list again every second while logged in, until it arrives', async () => {
    const replies = [failed, failed, oneApp];
    const client = stubClient({ getAppList: vi.fn(async () => replies.shift() ?? oneApp) });
    show(client, 'demo');
    await pass(0);
    expect(client.getAppList).toHaveBeenCalledTimes(1);
    await pass(1000);
    expect(client.getAppList).toHaveBeenCalledTimes(2);
    await pass(1000);
    expect(client.getAppList).toHaveBeenCalledTimes(3);
    await pass(5000);
    expect(client.getAppList).toHaveBeenCalledTimes(3);
    expect(client.getAppList).toHaveBeenLastCalledWith('', [], 0, 1, 12);
  });

  it('does not ask again for a failed list when nobody is logged in', async () => {
    const client = stubClient({ getAppList: vi.fn(async () => failed) });
    show(client, undefined);
    await pass(5000);
    expect(client.getAppList).toHaveBeenCalledTimes(1);
    expect(client.applicationUpgrade).toHaveBeenCalledTimes(1);
    await pass(20000);
    expect(client.applicationUpgrade).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['add', 1],
    ['upgrade', 1],
    ['delete', 1],
    ['normal', 0],
  ])('an application-set check answering "%s" makes the tunnel and refreshes the list %i time(s)', async (opt, connects) => {
    const answers = [ok({ opt, name: 'Wiki' }), ok({ opt: 'normal', name: '' })];
    const client = stubClient({ applicationUpgrade: vi.fn(async () => answers.shift() ?? ok({ opt: 'normal', name: '' })) });
    const connect = show(client, 'demo');
    await pass(0);
    expect(client.applicationUpgrade).toHaveBeenCalledTimes(1);
    expect(connect).toHaveBeenCalledTimes(connects);
    expect(client.getAppList).toHaveBeenCalledTimes(1 + connects);
    // Every ten seconds; the next answers are "normal".
    await pass(10000);
    expect(client.applicationUpgrade).toHaveBeenCalledTimes(2);
    await pass(10000);
    expect(client.applicationUpgrade).toHaveBeenCalledTimes(3);
    expect(connect).toHaveBeenCalledTimes(connects);
  });

  it('a check that failed or has no data changes nothing', async () => {
    const answers = [failed, ok(null)];
    const client = stubClient({ applicationUpgrade: vi.fn(async () => answers.shift() ?? ok({ opt: 'normal', name: '' })) });
    const connect = show(client, 'demo');
    await pass(10000);
    expect(client.applicationUpgrade).toHaveBeenCalledTimes(2);
    expect(connect).not.toHaveBeenCalled();
  });

  it('a tab shown again a moment later fetches its list again', async () => {
    const client = stubClient({});
    show(client, 'demo');
    await pass(0);
    for (const tab of ['我的收藏', '我的应用', '我的收藏']) {
      fireEvent.click(screen.getByText(tab));
      // A list already in the cache is asked again on the next frame.
      await pass(100);
    }
    expect(vi.mocked(client.getAppList).mock.calls.map((c) => c[2])).toEqual([0, 1, 0, 1]);
  });

  it('asks for the list again when the window regains the focus', async () => {
    const client = stubClient({});
    show(client, 'demo');
    await pass(0);
    expect(client.getAppList).toHaveBeenCalledTimes(1);
    // Focus fetches are spaced by the cache's own interval.
    await pass(6000);
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
    });
    await pass(0);
    expect(client.getAppList).toHaveBeenCalledTimes(2);
    expect(client.tagList).toHaveBeenCalledTimes(2);
  });
});
