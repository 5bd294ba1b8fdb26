import { describe, expect, it } from 'vitest';
import { isValidControllerUrl } from './addressRule';

describe('controller address rule', () => {
  it.each([
    ['host:443', true],
    ['10.1.1.1:8443', true],
    ['ctl.example.org:1', true],
    ['host:65535', true],
    // The port's leading digits are what counts.
    ['host:443abc', true],
    ['host:0', false],
    ['host:65536', false],
    [':443', false],
    ['host', false],
    ['host:', false],
    ['host:abc', false],
    ['host:-1', false],
  ])('%s → %s', (url, ok) => {
    expect(isValidControllerUrl(url)).toBe(ok);
  });
});
