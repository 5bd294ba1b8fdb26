// TCP mode: WireGuard speaks UDP to a local V2Ray inbound, which carries the
// datagrams to the gateway over TCP. The controller's texts name the
// gateway's own endpoint; these rewrites point the tunnel at the local port.

/** The endpoint line WireGuard gets in TCP mode. */
export const localEndpoint = (port: number) => `Endpoint = 127.0.0.1:${port}`;

/**
 * Replaces the first occurrence of `endPoint` in the configuration by the
 * local endpoint. An empty `endPoint` names nothing to replace: the text comes
 * back unchanged rather than with a second endpoint line glued to its start.
 */
export function rewriteEndpoint(config: string, endPoint: string, port: number): string {
  if (!endPoint) return config;
  const at = config.indexOf(endPoint);
  if (at < 0) return config;
  return config.slice(0, at) + localEndpoint(port) + config.slice(at + endPoint.length);
}

/**
 * The V2Ray configuration for the local inbound on `port`, as compact JSON:
 * the controller's first inbound, listening on 127.0.0.1 at `port`, and its
 * outbounds; nothing else of the controller's text (other inbounds, logs,
 * API, routing). The `v2ray` shim rebuilds what the core gets from this file
 * and refuses what it cannot check, so this only keeps the file truthful.
 * Fails with a text when the configuration is no JSON object with an inbound
 * to set.
 */
export function v2rayConfigWithPort(v2rayCfg: string, port: number): string {
  let cfg: unknown;
  try {
    cfg = JSON.parse(v2rayCfg);
  } catch {
    throw new Error('v2ray configuration is not JSON');
  }
  const { inbounds, outbounds } = (cfg ?? {}) as { inbounds?: unknown; outbounds?: unknown };
  if (!Array.isArray(inbounds) || typeof inbounds[0] !== 'object' || inbounds[0] === null) {
    throw new Error('v2ray configuration has no inbound');
  }
  return JSON.stringify({ inbounds: [{ ...inbounds[0], listen: '127.0.0.1', port }], outbounds });
}
