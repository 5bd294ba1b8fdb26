import type { Resp } from './errorMessages';
import { messageText } from './errorMessages';

/** The three background polls whose network time-outs are counted, not shown. */
export const POLL_METHODS: ReadonlySet<string> = new Set(['CheckUserToken', 'ServerSYNC', 'TerminalCheck']);
/** Consecutive poll time-outs after which one message is shown. */
export const POLL_FAILURE_LIMIT = 10;

export interface PolicyInput {
  method: string;
  resp: Resp;
  /** The page address (its route is in the fragment). */
  location: string;
  pollFailureCount: number;
}

export interface PolicyOutcome {
  /** Raise `logout` with this record (its error replaced by the message text). */
  logout?: Resp;
  /** Show this text in an error message. */
  error?: string;
  pollFailureCount: number;
}

const isForcedLogoutCode = (code: number) => code >= 4000 && code <= 4999;
const isLoginPage = (location: string) => location.includes('login');
// 4999 is the code of every refusal the controller explains in its own words
// (a banned account, LDAP for an account that has none, a wrong LDAP
// password); the table's row for it reads as an expired session.
const REFUSAL_CODE = 4999;
const isPollTimeout = (code: number) => code === 5001 || code === 5599;
// Service and network failures are the caller's business, never a message.
const isQuietCode = (code: number) => code >= 5000 && code <= 5100;

/**
 * What one matched reply does before its caller sees it: end the session,
 * count a background poll's time-out, or show one error message.
 */
export function applyReplyPolicy({ method, resp, location, pollFailureCount }: PolicyInput): PolicyOutcome {
  if (isForcedLogoutCode(resp.code) && !isLoginPage(location)) {
    return { logout: { ...resp, error: messageText(resp) }, pollFailureCount };
  }
  // On the login page a refusal shows its own text; codes with a row of
  // their own keep it.
  const text = resp.code === REFUSAL_CODE && resp.error ? resp.error : messageText(resp);
  if (POLL_METHODS.has(method)) {
    if (!isPollTimeout(resp.code)) return { pollFailureCount: 0 };
    const count = pollFailureCount + 1;
    if (count >= POLL_FAILURE_LIMIT) return { error: text, pollFailureCount: 0 };
    return { pollFailureCount: count };
  }
  if (method !== 'ApplicationUpgrade' && !isQuietCode(resp.code) && resp.error) {
    return { error: text, pollFailureCount };
  }
  return { pollFailureCount };
}
