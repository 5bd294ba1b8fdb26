// What the profile form accepts: an empty field, or a mainland mobile number
// and an e-mail address of the usual shape.

export const MOBILE_PATTERN = /^1[3456789]\d{9}$/;
export const EMAIL_PATTERN = /^\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*$/;

export const MOBILE_MESSAGE = '请输入正确的手机号码';
export const EMAIL_MESSAGE = '请输入正确的邮箱地址';

export function mobileValid(value: string | undefined | null): boolean {
  return !value || MOBILE_PATTERN.test(value);
}

export function emailValid(value: string | undefined | null): boolean {
  return !value || EMAIL_PATTERN.test(value);
}
