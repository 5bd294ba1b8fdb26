import { describe, expect, it } from 'vitest';
import { delayText, inUse, joinRows, lossText, statusText } from './gatewayRows';

describe('gateway rows', () => {
  const list = [
    { id: 1, name: 'Demo gateway', ip: '127.0.0.21', state: 1 },
    { id: 3, name: 'Backup gateway', ip: '127.0.0.23' },
    { id: 2, name: 'Offline gateway', ip: '127.0.0.22', state: -1 },
  ];
  const ping = [
    // the probe's own view of the states may be older than the list's
    { id: 3, name: 'Backup gateway', ip: '127.0.0.23', state: 1, loss: 0, avg_micro: 12345, avg: '12.345ms' },
    { id: 2, name: 'Offline gateway', ip: '127.0.0.22', state: -1, loss: 100 },
  ];

  it('joins the probe figures by id and keeps the list state', () => {
    const rows = joinRows(list, ping);
    expect(rows.map((r) => [r.id, r.state, r.loss, r.avg_micro])).toEqual([
      [1, 1, undefined, undefined],
      [3, undefined, 0, 12345],
      [2, -1, 100, undefined],
    ]);
    expect(rows[1].avg).toBe('12.345ms');
    expect(inUse(rows)?.id).toBe(1);
  });

  it('has rows without a probe reply and none without a list', () => {
    expect(joinRows(list, null).map((r) => r.id)).toEqual([1, 3, 2]);
    expect(joinRows(undefined, ping)).toEqual([]);
    expect(inUse(joinRows(list.slice(1), ping))).toBeUndefined();
  });

  it.each([
    [12345, '12.35ms'],
    [12344, '12.34ms'],
    [1005, '1.01ms'],
    [1000, '1.00ms'],
    [6000000, '6000.00ms'],
    [87, '0.09ms'],
    [0, '0ms'],
    [undefined, '0ms'],
  ])('delay of %s µs reads %s', (micro, text) => {
    expect(delayText(micro)).toBe(text);
  });

  it.each([
    [0, '0%'],
    [40, '40%'],
    [100, '100%'],
    [undefined, '0%'],
  ])('loss %s reads %s', (loss, text) => {
    expect(lossText(loss)).toBe(text);
  });

  it('shows the tunnel status on the gateway in use only', () => {
    expect(statusText({ id: 1, state: 1 }, '已连接')).toBe('已连接');
    expect(statusText({ id: 2, state: -1 }, '已连接')).toBe('空闲');
    expect(statusText({ id: 3 }, '连接中')).toBe('空闲');
  });
});
