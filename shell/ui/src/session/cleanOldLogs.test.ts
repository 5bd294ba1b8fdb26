import { describe, expect, it } from 'vitest';
import { isOldLogName } from './cleanOldLogs';

// Local time, as the clean-up reads the dates.
const now = new Date(2024, 4, 10, 12, 0, 0);

describe('old log names', () => {
  it.each([
    ['Tavrel_2024-05-06_1.log', true],
    // Three days and twelve hours back is past the three days; two and a half is not.
    ['Tavrel_2024-05-07_1.log', true],
    ['Tavrel_2024-05-08_1.log', false],
    ['Tavrel_2024-05-10_1.log', false],
    ['Tavrel.log', false],
    ['Tavrel_2024-05-01.log', false],
    ['a_2024-05-01_b_c.log', false],
    ['Tavrel_notadate_1.log', false],
    ['Tavrel_2024-02-31_1.log', false],
  ])('%s → %s', (name, old) => {
    expect(isOldLogName(name, now)).toBe(old);
  });
});
