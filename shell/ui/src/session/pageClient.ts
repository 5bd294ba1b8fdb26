import { LocalServiceClient } from '../service/LocalServiceClient';

// One client for the life of the page, and one start-up: a layout that
// mounts again must neither start a second local service nor a second socket.
let client: LocalServiceClient | undefined;
let started = false;

export function pageClient(): LocalServiceClient {
  client ??= new LocalServiceClient();
  return client;
}

/** True the first time only. */
export function claimStartUp(): boolean {
  if (started) return false;
  started = true;
  return true;
}
