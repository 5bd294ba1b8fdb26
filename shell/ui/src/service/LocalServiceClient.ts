import type { ShellWebSocket, WsMessage } from '../tavrel';
import * as commands from '../shell/commands';
import type { SystemInfo } from '../shell/commands';
import { emit, listen } from '../shell/events';
import { appDataDir, exists, join, mkdir } from '../shell/fs';
import { arch, getVersion } from '../shell/app';
import { log } from '../shell/log';
import { spawn } from '../shell/sidecars';
import { connectWebSocket, PEER_RESET } from '../shell/websocket';
import type { Resp } from './errorMessages';
import { shellFrameCipher, type FrameCipher } from './frameCipher';
import { showError } from './notify';
import { redactReply, redactRequest } from './redact';
import { applyReplyPolicy } from './replyPolicy';
import { randomUuid } from './reqId';

export type { Resp };

/** The local service's image name as the shell's process commands know it. */
export const CLIENT_IMAGE = 'client.exe';
/**
 * How long the page keeps trying to open the socket of the service it
 * started, while that process runs: a start on a crowded machine may take
 * many seconds before it listens.
 */
export const SERVICE_OPEN_BOUND_MS = 30000;
/**
 * The pause before try `tries` (0 for the first) to open the service's
 * socket: short while a start is most likely just done, then half a second,
 * so a slow start is met soon after it listens without a stream of tries.
 */
export const openRetryDelayMs = (tries: number) => Math.min(50 * 2 ** tries, 500);
/** How often a request made before the first websocket opened looks again. */
export const SEND_WAIT_MS = 100;
/** Starts in a row that may end at once (another program took the port) before `connect` gives up. */
export const SERVICE_START_ATTEMPTS = 5;
/** How long the socket of a service that ended may take to report its reset. */
export const SERVICE_END_RESET_WAIT_MS = 1000;
/** The shell's news that a helper it started has ended. */
export const SIDECAR_ENDED_EVENT = 'tavrel://sidecar-ended';

/** How a helper started by this shell ended: its exit status, or the signal that ended it. */
export interface ServiceEnd {
  pid: number;
  code: number | null;
  signal: number | null;
}
/** Ends remembered for helpers the page may still be waiting on. */
const KEPT_ENDS = 32;
/** No process: none started yet, or the start itself failed. */
const NO_PROCESS = 0;

/** How a wait bounded by time and by the life of a process came out. */
type WaitOutcome<T> =
  | { kind: 'ended' }
  | { kind: 'late' }
  | { kind: 'done'; value: T }
  | { kind: 'failed'; error: unknown };

/** Everything the client takes from its surroundings; tests replace parts of it. */
export interface ClientDeps {
  findProcess(name: string): Promise<boolean>;
  killProcessByName(name: string): Promise<unknown>;
  getAvailablePort(): Promise<number | null>;
  /** Starts the service on `port`; answers its process id. */
  startService(port: number): Promise<number>;
  /** Calls `handler` whenever a helper this shell started ends. */
  watchServiceEnds(handler: (end: ServiceEnd) => void): void;
  /** Opens a websocket that process `servedBy` serves; rejects when another program answers. */
  openSocket(url: string, servedBy: number): Promise<ShellWebSocket>;
  cipher: FrameCipher;
  log: { debug(m: string): void; info(m: string): void; error(m: string): void };
  console(m: unknown): void;
  emit(event: string, payload?: unknown): void;
  showError(text: string): void;
  /** The page address; the policy reads the route from it. */
  location(): string;
  sleep(ms: number): Promise<void>;
  newReqId(): string;
  getSystemInfo(): Promise<SystemInfo>;
  appVersion(): Promise<string>;
  arch(): Promise<string>;
  appDataDir(): Promise<string>;
  exists(path: string): Promise<boolean>;
  mkdir(path: string): Promise<void>;
}

const defaultDeps = (): ClientDeps => ({
  findProcess: commands.findProcess,
  killProcessByName: commands.killProcessByName,
  getAvailablePort: commands.getAvailablePort,
  startService: (port) => spawn('sidecar/client', ['-port', String(port)]),
  watchServiceEnds: (handler) => {
    listen<ServiceEnd>(SIDECAR_ENDED_EVENT, (e) => handler(e.payload));
  },
  openSocket: connectWebSocket,
  cipher: shellFrameCipher,
  log,
  console: (m) => console.log(m),
  emit: (event, payload) => void emit(event, payload).catch(() => {}),
  showError,
  location: () => window.location.href,
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  newReqId: randomUuid,
  getSystemInfo: commands.getSystemInfo,
  appVersion: getVersion,
  arch,
  appDataDir,
  exists,
  mkdir: (path) => mkdir(path, { recursive: true }),
});

interface ReplyEnvelope {
  reqId: string;
  method: string;
  data: Resp;
}

export interface LoginForm {
  method: number;
  code: string;
  account: string;
  password: string;
  rememberPassword: boolean;
}
export interface AccessLogRecord {
  account: string;
  name: string;
  appName: string;
  appAddress: string;
}
export interface UserForm {
  account: string;
  name: string;
  mobile: string;
  email: string;
  score: number | string;
}
export interface PasswordForm {
  old: string;
  new: string;
  confirmPassword: string;
}

/**
 * The page's one link to the local service `client`: finds or starts it,
 * keeps the encrypted websocket, matches replies to requests by `reqId` and
 * runs the reply policy before a caller sees a reply.
 */
export class LocalServiceClient {
  private ws?: ShellWebSocket;
  private readonly response = new Map<string, (resp: Resp) => void>();
  private bConnect = false;
  /** The loopback port of the service this page started; 0 until the first start. */
  servicePort = 0;
  /** The process of the service this page started last. */
  private servicePid = NO_PROCESS;
  /** How the helpers of this shell ended, by process id (the latest few). */
  private readonly ends = new Map<number, ServiceEnd>();
  private readonly endWaiters = new Set<() => void>();
  private watching = false;
  /** The start and the opening of its socket in progress, shared by overlapping `connect` calls. */
  private starting?: Promise<void>;
  /** Consecutive network time-outs of the background polls. */
  pollFailureCount = 0;
  private readonly deps: ClientDeps;

  constructor(deps: Partial<ClientDeps> = {}) {
    this.deps = { ...defaultDeps(), ...deps };
  }

  /**
   * Finds or starts the local service and opens the websocket to it. Rejects
   * when its socket does not open within the bound, or when every start of
   * the service ended at once. Calls made while one is under way share it.
   */
  async connect(): Promise<void> {
    this.watchServiceEnds();
    if (this.starting) return this.starting;
    this.starting = this.startOrKeep()
      .then((ws) => {
        this.bConnect = true;
        ws.addListener((msg) => void this.onMessage(msg));
        this.ws = ws;
      })
      .finally(() => {
        this.starting = undefined;
      });
    await this.starting;
    await this.dllVersion();
  }

  /**
   * Makes sure the service this page started runs, and answers a socket that
   * this very process serves. Whatever else answers at a port is never used:
   * a start whose process ends before its socket opens (two shells picked
   * the same free port, and the second could not listen) is tried again on
   * the next free port.
   */
  private async startOrKeep(): Promise<ShellWebSocket> {
    const d = this.deps;
    let fresh = true;
    if (this.servicePort === 0) {
      if (await d.findProcess(CLIENT_IMAGE)) {
        // A service this page did not start (an earlier page, an earlier run)
        // holds a session we know nothing of; a fresh one replaces it.
        void d.killProcessByName(CLIENT_IMAGE).catch(() => {});
        await this.launch('start');
      } else {
        await this.launch('restart');
      }
    } else if (!this.ownServiceRuns()) {
      d.emit('shutDownClient');
      await this.launch('restart');
    } else {
      fresh = false;
    }
    for (let attempt = 1; ; attempt++) {
      const pid = this.servicePid;
      const ws = await this.openOwn(pid);
      if (ws) return ws;
      const end = this.ends.get(pid);
      d.log.error(
        `client on port ${this.servicePort} ended: ${end ? (end.signal !== null ? `signal ${end.signal}` : `exit status ${end.code}`) : 'not started'}`,
      );
      if (!fresh) {
        // The process this page started ended while it was kept.
        d.emit('shutDownClient');
        fresh = true;
      } else if (attempt >= SERVICE_START_ATTEMPTS) {
        throw new Error('the local service did not start');
      }
      await this.launch('restart');
    }
  }

  /** Starts the service on a new free port and remembers its process. */
  private async launch(word: 'start' | 'restart'): Promise<void> {
    const d = this.deps;
    this.servicePort = await this.freePort();
    d.log.debug(`${word} Websocket use port ${this.servicePort}`);
    try {
      const pid = await d.startService(this.servicePort);
      this.servicePid = Number.isSafeInteger(pid) && pid > 0 ? pid : NO_PROCESS;
    } catch (e) {
      d.log.error(`start client failed: ${e}`);
      this.servicePid = NO_PROCESS;
    }
  }

  private ownServiceRuns(): boolean {
    return this.servicePid !== NO_PROCESS && !this.ends.has(this.servicePid);
  }

  /**
   * Opens the socket that process `pid` serves at the service's port, trying
   * again while that process runs and has not begun to listen. Answers
   * undefined as soon as the process has ended; rejects when its socket still
   * does not open after SERVICE_OPEN_BOUND_MS.
   */
  private async openOwn(pid: number): Promise<ShellWebSocket | undefined> {
    const d = this.deps;
    if (pid === NO_PROCESS) return undefined;
    const port = this.servicePort;
    const url = `ws://localhost:${port}/dll`;
    let late = false;
    const bound = d.sleep(SERVICE_OPEN_BOUND_MS).then(() => {
      late = true;
    });
    let failure = '';
    for (let tries = 0; ; tries++) {
      const pause = Promise.race([d.sleep(openRetryDelayMs(tries)), bound]);
      if ((await this.whileRuns(pid, pause)).kind === 'ended') return undefined;
      if (late) throw new Error(`the local service on port ${port} did not open its socket within ${SERVICE_OPEN_BOUND_MS / 1000} s${failure}`);
      const opening = d.openSocket(url, pid);
      const outcome = await this.whileRuns(pid, bound, opening);
      if (outcome.kind === 'done' && !this.ends.has(pid)) return outcome.value;
      if (outcome.kind !== 'failed') {
        // Opened for a process that has ended meanwhile (the socket is dead,
        // or not its), or too late to be waited for: not used.
        opening.then((ws) => void ws.disconnect(1000, 'Disconnected by client').catch(() => {}), () => {});
      }
      if (outcome.kind === 'ended' || this.ends.has(pid)) return undefined;
      if (outcome.kind === 'failed') {
        failure = `: ${outcome.error}`;
        d.log.debug(`Websocket port:${port} not open yet${failure}`);
      }
    }
  }

  /** Waits for `work` until `until` settles, and no longer than process `pid` runs. */
  private whileRuns<T>(pid: number, until: Promise<unknown>, work?: Promise<T>): Promise<WaitOutcome<T>> {
    if (this.ends.has(pid)) return Promise.resolve({ kind: 'ended' });
    return new Promise((resolve) => {
      let settled = false;
      const finish = (outcome: WaitOutcome<T>) => {
        if (settled) return;
        settled = true;
        this.endWaiters.delete(onEnd);
        resolve(outcome);
      };
      const onEnd = () => {
        if (this.ends.has(pid)) finish({ kind: 'ended' });
      };
      this.endWaiters.add(onEnd);
      void until.then(() => finish({ kind: 'late' }));
      work?.then(
        (value) => finish({ kind: 'done', value }),
        (error: unknown) => finish({ kind: 'failed', error }),
      );
    });
  }

  private watchServiceEnds(): void {
    if (this.watching) return;
    this.watching = true;
    this.deps.watchServiceEnds((end) => this.onServiceEnd(end));
  }

  private onServiceEnd(end: ServiceEnd): void {
    if (!end || typeof end !== 'object' || !Number.isSafeInteger(end.pid) || end.pid <= 0) return;
    this.ends.set(end.pid, end);
    if (this.ends.size > KEPT_ENDS) this.ends.delete(this.ends.keys().next().value as number);
    for (const waiter of [...this.endWaiters]) waiter();
    if (end.pid !== this.servicePid || this.starting || !this.bConnect) return;
    // Its socket resets with it, and the reset starts the service again. A
    // socket that stays up is held by something other than the process that
    // ended (the shell checked the server only when the socket opened): the
    // page never talks on to a process it did not start, so it is dropped.
    const ws = this.ws;
    void this.deps.sleep(SERVICE_END_RESET_WAIT_MS).then(() => {
      if (this.ws !== ws || !this.bConnect || this.starting) return;
      this.bConnect = false;
      void this.disconnect();
      this.connect().catch((e) => this.deps.log.error(`connect failed: ${e}`));
    });
  }

  private async freePort(): Promise<number> {
    const port = await this.deps.getAvailablePort();
    if (port === null || port === undefined) {
      this.deps.log.error('no free port for the local service');
      throw new Error('no free port for the local service');
    }
    return port;
  }

  /** Closes the websocket; the connection state stays as it was. */
  async disconnect(): Promise<void> {
    const ws = this.ws;
    this.ws = undefined;
    await ws?.disconnect(1000, 'Disconnected by client').catch(() => {});
  }

  getContentState(): boolean {
    this.deps.log.debug(`Websocket port:${this.servicePort} connect state ${this.bConnect ? 'connect' : 'disconnect'}`);
    return this.bConnect;
  }

  private async onMessage(msg: WsMessage | string) {
    const d = this.deps;
    if (typeof msg === 'string') {
      if (msg === PEER_RESET) {
        this.bConnect = false;
        d.log.error(msg);
        this.connect().catch((e) => d.log.error(`connect failed: ${e}`));
      } else {
        d.console(msg);
      }
      return;
    }
    if (msg.type !== 'Text') {
      d.console(msg);
      return;
    }
    let reply: ReplyEnvelope;
    try {
      reply = JSON.parse(await d.cipher.decrypt(msg.data));
    } catch {
      return;
    }
    if (!reply || typeof reply !== 'object') return;
    d.log.debug(`resp decode===> ${redactReply(reply as unknown as Parameters<typeof redactReply>[0])}`);
    const resolve = this.response.get(reply.reqId);
    if (!resolve) return;
    this.response.delete(reply.reqId);
    const outcome = applyReplyPolicy({
      method: reply.method,
      resp: reply.data,
      location: d.location(),
      pollFailureCount: this.pollFailureCount,
    });
    this.pollFailureCount = outcome.pollFailureCount;
    if (outcome.logout) d.emit('logout', outcome.logout);
    if (outcome.error !== undefined) d.showError(outcome.error);
    resolve(reply.data);
  }

  /** Sends one request; resolves with its reply after the policy ran. Never fails, never times out. */
  send<T = any>(method: string, params?: Record<string, unknown>): Promise<Resp<T>> {
    const d = this.deps;
    const reqId = d.newReqId();
    return new Promise<Resp<T>>((resolve) => {
      this.response.set(reqId, resolve as (r: Resp) => void);
      void (async () => {
        while (!this.ws) await d.sleep(SEND_WAIT_MS);
        const envelope = { method, reqId, body: JSON.stringify(params ?? {}) };
        d.log.debug(`req===> ${redactRequest(envelope)}`);
        try {
          await this.ws.send(await d.cipher.encrypt(JSON.stringify(envelope)));
        } catch (e) {
          d.log.error(`send ${method} failed: ${e}`);
        }
      })();
    });
  }

  private async appPlat(): Promise<string> {
    return (await this.deps.arch()) === 'x86_64' ? 'Windows-New-amd' : 'Windows-New-arm';
  }

  async dllVersion(): Promise<Resp> {
    const resp = await this.send('DllVersion');
    this.deps.log.debug(`dllVersion${JSON.stringify(resp)}`);
    return resp;
  }
  serverAuth(ip: string, port: number) {
    return this.send('ServerAuth', { ip, port });
  }
  serverSync(ip: string, port: number) {
    return this.send('ServerSYNC', { ip, port });
  }
  /** Hands the device posture over, then asks for the terminal check. */
  async sync(): Promise<Resp> {
    const info = await this.deps.getSystemInfo();
    const appVersion = await this.deps.appVersion();
    await this.send('SyncSystemEnvironment', { ...info, appVersion });
    return this.send('TerminalCheck');
  }
  certificateInfo() {
    return this.send<{ code: string; issuer: string; subject: string; validity: string }>('CertificateInfo');
  }
  async certificateCreate(): Promise<Resp> {
    const certs = join(await this.deps.appDataDir(), 'certs');
    if (!(await this.deps.exists(certs))) await this.deps.mkdir(certs);
    return this.send('CertificateCreate');
  }
  async login(form: LoginForm): Promise<Resp> {
    const { method, code, account, password, rememberPassword } = form;
    return this.send('UserLoginV2', {
      method,
      code,
      account,
      password,
      rememberPassword,
      appPlat: await this.appPlat(),
      appVersion: await this.deps.appVersion(),
    });
  }
  doubleAuthConfig() {
    return this.send<{ sms: boolean; mail: boolean }>('DoubleAuthConfig');
  }
  serverConfig() {
    return this.send<{ config: string; endPoint: string; v2rayCfg: string }>('ServerConfig');
  }
  sendSMSCode() {
    return this.send('SendSMSCode');
  }
  sendMailCode() {
    return this.send('SendMailCode');
  }
  checkCode(code: string) {
    return this.send('CheckCode', { code });
  }
  accessLogReport(record: AccessLogRecord) {
    const { account, name, appName, appAddress } = record;
    return this.send('AccessLogReport', { account, name, appName, appAddress });
  }
  getAppList(name = '', tagIds: number[] = [], property = 0, page = 1, size = 10) {
    return this.send('ApplicationList', { page, size, name, tagIds, property });
  }
  likeApp(appID: number, isLike: boolean) {
    return this.send('MyLikeOpt', { appID, isLike });
  }
  releaseInfo() {
    return this.send<{ iamVersion: string; sdpVersion: string }>('ReleaseInfo', {});
  }
  async tagList(): Promise<{ label: string; value: number }[]> {
    const resp = await this.send<{ Tags?: { Id: number; Name: string }[] }>('TagList');
    return (resp.data?.Tags ?? []).map((t) => ({ label: t.Name, value: t.Id }));
  }
  applicationUpgrade() {
    return this.send<{ opt: string }>('ApplicationUpgrade');
  }
  async appVersionCheck(account: string) {
    return this.send<{ latest: boolean; appVersion: string; appPlat: string; desc: string; link: string }>('AppVersionCheck', {
      version: await this.deps.appVersion(),
      appPlat: await this.appPlat(),
      account,
    });
  }
  gatewayList() {
    return this.send<{ id: number; name: string; ip: string; state: number }[]>('GatewayList');
  }
  gatewayPing() {
    return this.send<{ id: number; loss: number; avg_micro: number }[]>('GatewayPing');
  }
  gatewaySet(id: number) {
    return this.send('GatewaySet', { id });
  }
  getUserInfo() {
    return this.send<UserForm>('UserInfo');
  }
  checkUserToken() {
    return this.send('CheckUserToken');
  }
  getOtpQRCode() {
    return this.send<string>('EnableUserOTP');
  }
  closeOtp() {
    return this.send('CloseUserOTP');
  }
  /** The service ends its process without answering: nobody waits for a reply. */
  logout(): void {
    void this.send('UserLogout');
  }
  async checkOtp(account: string): Promise<boolean> {
    return (await this.send<boolean>('CheckAccountOTP', { account })).data;
  }
  openOtp(code: string) {
    return this.send('OpenUserOTP', { code });
  }
  userEdit(form: UserForm) {
    const { account, name, mobile, email, score } = form;
    return this.send('UserEditInfo', { account, name, mobile, email, score });
  }
  changePassword(form: PasswordForm) {
    return this.send('UserEditPassword', { old: form.old, new: form.new, confirmPassword: form.confirmPassword });
  }
}
