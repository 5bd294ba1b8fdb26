import { describe, expect, it } from 'vitest';
import { emailValid, mobileValid } from './profileRules';

describe('profile rules', () => {
  it.each([
    ['', true],
    [undefined, true],
    ['13800000001', true],
    ['19912345678', true],
    ['12800000001', false], // second digit 2
    ['1380000000', false], // ten digits
    ['138000000012', false], // twelve digits
    ['+8613800000001', false],
    ['1380000000a', false],
  ])('mobile %s is %s', (value, ok) => {
    expect(mobileValid(value)).toBe(ok);
  });

  it.each([
    ['', true],
    ['demo@example.com', true],
    ['first.last+tag@mail.example.co', true],
    ['a-b@sub-domain.example.org', true],
    ['demo@example', false],
    ['demo.example.com', false],
    ['demo@@example.com', false],
    ['de mo@example.com', false],
    ['.demo@example.com', false],
  ])('e-mail %s is %s', (value, ok) => {
    expect(emailValid(value)).toBe(ok);
  });
});
