// A LocalServiceClient wired to fakes: a socket that records what was sent
// and lets the test answer, a readable "cipher", and recorders for events,
// messages and log lines. Time is Vitest's fake clock.
import { vi } from 'vitest';
import type { ShellWebSocket, WsMessage } from '../tavrel';
import type { Resp } from './errorMessages';
import { LocalServiceClient, openRetryDelayMs, type ClientDeps, type ServiceEnd } from './LocalServiceClient';

export interface SentRequest {
  method: string;
  reqId: string;
  body: string;
}

export function fakeSocket(id = 1) {
  let listener: ((m: WsMessage | string) => void) | undefined;
  const sent: SentRequest[] = [];
  const socket: ShellWebSocket & { sent: SentRequest[]; deliver(m: WsMessage | string): void; reply(req: SentRequest, data: Partial<Resp>): void } = {
    id,
    sent,
    send: async (frame: string) => {
      sent.push(JSON.parse(frame.replace(/^sealed:/, '')));
    },
    disconnect: vi.fn(async () => {}),
    addListener(cb) {
      listener = cb;
      return () => {
        listener = undefined;
      };
    },
    deliver(m) {
      listener?.(m);
    },
    reply(req, data) {
      const envelope = { reqId: req.reqId, method: req.method, data: { code: 0, error: '', data: null, systemMsg: '', ...data } };
      listener?.({ type: 'Text', data: 'sealed:' + JSON.stringify(envelope) });
    },
  };
  return socket;
}

export function testClient(overrides: Partial<ClientDeps> = {}) {
  const sockets: ReturnType<typeof fakeSocket>[] = [];
  const events: [string, unknown][] = [];
  const errors: string[] = [];
  const lines: string[] = [];
  const location = { href: 'tavrel://localhost/index.html#/main' };
  let nextPort = 30000;
  let nextId = 0;
  let nextPid = 4242;
  let onEnd: ((end: ServiceEnd) => void) | undefined;
  const deps: Partial<ClientDeps> = {
    findProcess: vi.fn(async () => false),
    killProcessByName: vi.fn(async () => null),
    getAvailablePort: vi.fn(async () => nextPort++),
    startService: vi.fn(async () => nextPid++),
    watchServiceEnds: (handler) => {
      onEnd = handler;
    },
    openSocket: vi.fn(async () => {
      const s = fakeSocket(sockets.length + 1);
      sockets.push(s);
      return s;
    }),
    cipher: {
      encrypt: async (t) => 'sealed:' + t,
      decrypt: async (f) => {
        if (!f.startsWith('sealed:')) throw new Error('does not decrypt');
        return f.slice('sealed:'.length);
      },
    },
    log: {
      debug: (m) => lines.push(m),
      info: (m) => lines.push(m),
      error: (m) => lines.push(m),
    },
    console: (m) => lines.push(`console ${String(m)}`),
    emit: (event, payload) => events.push([event, payload]),
    showError: (t) => errors.push(t),
    location: () => location.href,
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    newReqId: () => `00000000-0000-4000-8000-${String(++nextId).padStart(12, '0')}`,
    getSystemInfo: async () => ({ mac: 'AA:BB', osNameTitle: 'Debian', osVersion: '12', portList: [], processList: [], appList: [] }),
    appVersion: async () => '1.3.31',
    arch: async () => 'x86_64',
    appDataDir: async () => '/data/com.morlek.dev',
    exists: async () => true,
    mkdir: async () => {},
    ...overrides,
  };
  const client = new LocalServiceClient(deps);
  /** The shell's news that the helper with process id `pid` ended with exit status `code`. */
  const endService = (pid: number, code: number | null = 0) => onEnd?.({ pid, code, signal: null });
  return { client, deps, sockets, events, errors, lines, location, endService };
}

/** Lets pending promise callbacks run (fake timers do not advance). */
export const settle = () => vi.advanceTimersByTimeAsync(0);

/** Connects (the service listens at the first try) and answers the version request. */
export async function connected(t: ReturnType<typeof testClient>) {
  const done = t.client.connect();
  await vi.advanceTimersByTimeAsync(openRetryDelayMs(0));
  const socket = t.sockets[t.sockets.length - 1];
  const version = socket.sent.find((r) => r.method === 'DllVersion')!;
  socket.reply(version, { data: 'v' });
  await done;
  return socket;
}
