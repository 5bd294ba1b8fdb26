import type { TavrelBridge } from '../tavrel';

// The shell installs `window.tavrel` before the page's scripts run; it is read
// at call time so that logic tests can put a fake bridge in its place.
export function bridge(): TavrelBridge {
  return (globalThis as unknown as { window: Window }).window.tavrel;
}
