/**
 * A controller address is host and port joined by ":": the host non-empty,
 * the port's leading digits a whole number from 1 to 65535.
 */
export function isValidControllerUrl(url: string): boolean {
  if (!url.includes(':')) return false;
  const [host, port] = url.split(':');
  if (!host || !port) return false;
  const n = parseInt(port, 10);
  return Number.isInteger(n) && n >= 1 && n <= 65535;
}
