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
 * The V2Ray configuration with its first inbound listening on `port` (a
 * number), as compact JSON. Fails with a text when the configuration is no
 * JSON object with an inbound to set.
 */
export function v2rayConfigWithPort(v2rayCfg: string, port: number): string {
  let cfg: unknown;
  try {
    cfg = JSON.parse(v2rayCfg);
  } catch {
    throw new Error('v2ray configuration is not JSON');
  }
  const inbounds = (cfg as { inbounds?: unknown })?.inbounds;
  if (!Array.isArray(inbounds) || typeof inbounds[0] !== 'object' || inbounds[0] === null) {
    throw new Error('v2ray configuration has no inbound');
  }
  inbounds[0].port = port;
  return JSON.stringify(cfg);
}
