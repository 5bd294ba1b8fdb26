import { describe, expect, it } from 'vitest';
import { consistentChoice, entryLabel, newControllerId, splitControllerUrl, type ControllerEntry } from './controllers';

const entry = (url: string, remark = ''): ControllerEntry => ({ id: url, url, remark });

describe('start page choice', () => {
  it.each([
    { list: [entry('a:1'), entry('b:2')], current: '', choice: 'a:1' },
    { list: [entry('a:1'), entry('b:2')], current: 'b:2', choice: 'b:2' },
    // The chosen entry was deleted: the new first entry takes its place.
    { list: [entry('b:2')], current: 'a:1', choice: 'b:2' },
    { list: [], current: 'a:1', choice: '' },
    { list: [], current: '', choice: '' },
  ])('$current in $list.length entries → "$choice"', ({ list, current, choice }) => {
    expect(consistentChoice(list, current)).toBe(choice);
  });

  it('labels show the remark in parentheses only when there is one', () => {
    expect(entryLabel(entry('a:1', '总部'))).toBe('a:1(总部)');
    expect(entryLabel(entry('a:1'))).toBe('a:1');
  });

  it('an address splits into host text and port number', () => {
    expect(splitControllerUrl('10.0.0.5:443')).toEqual({ host: '10.0.0.5', portText: '443', port: 443 });
  });
});

describe('controller ids', () => {
  it('are 21 characters of A-Z, a-z, 0-9, "_" and "-", and do not repeat', () => {
    const ids = Array.from({ length: 2000 }, newControllerId);
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{21}$/);
    expect(new Set(ids).size).toBe(ids.length);
    // Every one of the 64 characters turns up in 42000 draws.
    expect(new Set(ids.join('')).size).toBe(64);
  });
});
