// Debug lines of the local-service client show every request and reply, so
// whatever a user types as a secret, and the secrets the service hands back,
// are masked here before a line is written.

/** Request body keys whose values never reach a log line. */
export const SECRET_BODY_KEYS: ReadonlySet<string> = new Set(['password', 'old', 'new', 'confirmPassword', 'code']);
export const HIDDEN = '***';

// Replies that carry secrets in their `data`: the enrolment address holds the
// one-time-password secret; the tunnel configuration holds the tunnel's
// private key and the carrier's user id.
const SECRET_REPLY_DATA: Readonly<Record<string, (data: unknown) => unknown>> = {
  EnableUserOTP: () => HIDDEN,
  ServerConfig: (data) =>
    data && typeof data === 'object'
      ? { ...(data as Record<string, unknown>), config: HIDDEN, v2rayCfg: HIDDEN }
      : data,
};

function maskBody(body: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    // A body we cannot read may hold anything.
    return HIDDEN;
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return body;
  const masked: Record<string, unknown> = { ...(parsed as Record<string, unknown>) };
  for (const key of Object.keys(masked)) if (SECRET_BODY_KEYS.has(key)) masked[key] = HIDDEN;
  return JSON.stringify(masked);
}

/** The request envelope as it may be logged. */
export function redactRequest(envelope: { method: string; reqId: string; body: string }): string {
  return JSON.stringify({ ...envelope, body: maskBody(envelope.body) });
}

/** The reply envelope as it may be logged. */
export function redactReply(reply: { method?: string; data?: { data?: unknown } & Record<string, unknown> } & Record<string, unknown>): string {
  const mask = reply.method ? SECRET_REPLY_DATA[reply.method] : undefined;
  if (!mask || !reply.data || typeof reply.data !== 'object') return JSON.stringify(reply);
  return JSON.stringify({ ...reply, data: { ...reply.data, data: mask(reply.data.data) } });
}
