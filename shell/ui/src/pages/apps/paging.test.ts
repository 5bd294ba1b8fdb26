import { describe, expect, it } from 'vitest';
import { paging } from './paging';

describe('applications paging', () => {
  it.each([
    // total, page, footer, prev, next, home disabled
    [25, 1, '共25条记录 1/3页', true, false, true],
    [25, 2, '共25条记录 2/3页', false, false, false],
    [25, 3, '共25条记录 3/3页', false, true, false],
    [0, 1, '共0条记录 1/0页', true, true, true],
    [12, 1, '共12条记录 1/1页', true, true, true],
    [13, 1, '共13条记录 1/2页', true, false, true],
    // a search that found 5 while on page 3 keeps the page beyond the last one
    [5, 3, '共5条记录 3/1页', false, true, false],
  ])('%i applications on page %i', (total, page, footer, prev, next, home) => {
    const p = paging(total, page);
    expect(p.footer).toBe(footer);
    expect([p.prevDisabled, p.nextDisabled, p.homeDisabled]).toEqual([prev, next, home]);
  });
});
