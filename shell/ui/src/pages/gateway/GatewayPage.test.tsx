// @vitest-environment jsdom
// The gateway page's decisions over a stand-in local service: what a new list
// does to the tunnel, and what "连接" sends.

import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { SWRConfig } from 'swr';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LocalServiceClient, Resp } from '../../service/LocalServiceClient';
import { AppContext } from '../../session/AppContext';
import { TunnelContext } from '../../tunnel/TunnelContext';
import GatewayPage from './GatewayPage';

const notify = vi.hoisted(() => ({ showError: vi.fn(), showSuccess: vi.fn() }));
vi.mock('../../service/notify', () => notify);

const ok = <T,>(data: T): Resp<T> => ({ code: 0, error: '', data, systemMsg: '' });
const inUse = [
  { id: 1, name: 'A', ip: '127.0.0.21', state: 1 },
  { id: 3, name: 'B', ip: '127.0.0.23' },
];
const noneInUse = [{ id: 3, name: 'B', ip: '127.0.0.23' }, { id: 2, name: 'C', ip: '127.0.0.22', state: -1 }];

beforeAll(() => {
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

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  localStorage.clear();
  vi.clearAllMocks();
  vi.useRealTimers();
});

function show(lists: unknown[][]) {
  const calls: string[] = [];
  const client = {
    gatewayList: vi.fn(async () => {
      calls.push('list');
      return ok(lists.length > 1 ? lists.shift() : lists[0]);
    }),
    gatewayPing: vi.fn(async () => ok([])),
    gatewaySet: vi.fn(async (id: number) => {
      calls.push(`set ${id} (stored ${localStorage.getItem('gateway')})`);
      return ok('-');
    }),
  };
  const tunnel = {
    isConnect: false,
    status: '连接中' as const,
    connect: vi.fn(async () => {
      calls.push('connect');
    }),
    disconnect: vi.fn(async () => {
      calls.push('disconnect');
    }),
  };
  render(
    <SWRConfig value={{ provider: () => new Map() }}>
      <AppContext.Provider value={{ client: client as unknown as LocalServiceClient, account: 'demo', protocol: 'udp', setAccount: () => {} }}>
        <TunnelContext.Provider value={tunnel}>
          <GatewayPage />
        </TunnelContext.Provider>
      </AppContext.Provider>
    </SWRConfig>,
  );
  return { client, tunnel, calls };
}

// Lets every reply and what it starts run to its end (time stands still).
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const press = async (label: string) => {
  // The component library writes two-character labels with a blank between.
  fireEvent.click(screen.getByText((_, e) => e?.tagName === 'BUTTON' && e.textContent?.replace(/\s/g, '') === label));
  await settle();
};

// Rendering the component library's table is slow on a busy machine.
describe('gateway page', { timeout: 30000 }, () => {
  it('a list with a gateway in use leaves the tunnel alone and selects that gateway', async () => {
    const { calls } = show([inUse]);
    await settle();
    expect(calls).toEqual(['list']);
    const radios = screen.getAllByRole('radio') as HTMLInputElement[];
    expect(radios.map((r) => r.checked)).toEqual([true, false]);
  });

  it('a list without a gateway in use connects and asks again once; an answer still without one ends there', async () => {
    const { calls } = show([noneInUse]);
    await settle();
    expect(calls).toEqual(['list', 'connect', 'list']);
  });

  it('an empty list takes the tunnel down', async () => {
    const { calls } = show([[]]);
    await settle();
    expect(calls).toEqual(['list', 'disconnect']);
  });

  it('"连接" without a selection asks for one and sends nothing', async () => {
    const { calls } = show([noneInUse]);
    await settle();
    calls.length = 0;
    await press('连接');
    expect(notify.showError).toHaveBeenCalledWith('请选择一个网关');
    expect(calls).toEqual([]);
  });

  it('"连接" on the gateway in use sends nothing', async () => {
    const { calls } = show([inUse]);
    await settle();
    await press('连接');
    expect(calls).toEqual(['list']);
  });

  it('"连接" on another gateway stores it, selects it, asks for the list, then connects', async () => {
    const { calls } = show([inUse]);
    await settle();
    fireEvent.click((screen.getAllByRole('radio') as HTMLInputElement[])[1]);
    await press('连接');
    expect(calls).toEqual(['list', 'set 3 (stored 3)', 'list', 'connect']);
  });
});
