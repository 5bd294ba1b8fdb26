import { log } from '../shell/log';

/** How often "下一步" looks whether the service is connected. */
export const START_POLL_MS = 500;
/** Unsuccessful looks after which the service is connected again. */
export const START_POLL_LIMIT = 5;

// The start page's count of unsuccessful looks at the connection state.
let startPollCount = 0;

export const resetStartPollCount = () => {
  startPollCount = 0;
};

interface Connectable {
  getContentState(): boolean;
  connect(): Promise<void>;
}

/**
 * Waits for the socket to the local service, connecting again after every
 * sixth unsuccessful look. Resolves true once connected, false when `shown`
 * says the page has gone away.
 */
export async function waitConnected(
  client: Connectable,
  shown: () => boolean,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<boolean> {
  for (;;) {
    if (!shown()) return false;
    startPollCount += 1;
    if (client.getContentState()) {
      startPollCount = 0;
      return true;
    }
    if (startPollCount > START_POLL_LIMIT) {
      startPollCount = 0;
      client.connect().catch((e) => log.error(`connect failed: ${e}`));
    }
    await sleep(START_POLL_MS);
  }
}
