// How the second-factor dialog shows where a code goes: enough of the number
// or address for the user to recognise it, not enough for a shoulder-surfer.

/** First three characters, "***", then everything from the seventh on. */
export function maskMobile(mobile: string): string {
  return `${mobile.slice(0, 3)}***${mobile.slice(6)}`;
}

/** First three characters, "***", then everything from the first "@" on. */
export function maskEmail(email: string): string {
  const at = email.indexOf('@');
  return `${email.slice(0, 3)}***${at < 0 ? '' : email.slice(at)}`;
}

/** The resend button's text while the countdown runs, and after it. */
export function resendText(seconds: number): string {
  return seconds > 0 ? `重发(${seconds}S)` : '重发';
}
