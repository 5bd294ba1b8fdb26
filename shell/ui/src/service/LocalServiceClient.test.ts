import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PEER_RESET } from '../shell/websocket';
import type { ShellWebSocket } from '../tavrel';
import { randomUuid } from './reqId';
import { openRetryDelayMs, SERVICE_END_RESET_WAIT_MS, SERVICE_OPEN_BOUND_MS, SERVICE_START_ATTEMPTS } from './LocalServiceClient';
import { connected, fakeSocket, settle, testClient } from './testClient';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

interface Step {
  method: string;
  code: number;
  error?: string;
  /** The error message shown for this reply, if any. */
  shows?: string;
  /** The `error` of the raised logout, if one is raised. */
  logout?: string;
}

const repeat = (n: number, step: Step): Step[] => Array.from({ length: n }, () => step);
const timeout: Step = { method: 'CheckUserToken', code: 5599, error: 'read: i/o timeout' };

const policyCases: { name: string; route: string; steps: Step[] }[] = [
  { name: '4003 without text on the login page', route: '/login', steps: [{ method: 'UserLoginV2', code: 4003 }] },
  {
    name: '4003 with text on the login page',
    route: '/login',
    steps: [{ method: 'UserLoginV2', code: 4003, error: 'ip locked', shows: '触发策略：IP锁定' }],
  },
  {
    name: 'refusals on the login page show their own text, codes with a row of their own keep it',
    route: '/login',
    steps: [
      { method: 'UserLoginV2', code: 4999, error: 'this account is baned,please contact the administrator.', shows: 'this account is baned,please contact the administrator.' },
      { method: 'UserLoginV2', code: 4999, error: '当前用户不属于LDAP或AD账号源，无法使用', shows: '当前用户不属于LDAP或AD账号源，无法使用' },
      { method: 'UserLoginV2', code: 4999, error: 'LDAP认证失败: 账户或密码错误', shows: 'LDAP认证失败: 账户或密码错误' },
      { method: 'UserLoginV2', code: 4999 },
      { method: 'UserLoginV2', code: 4011, error: '账号或密码错误', shows: '账号密码错误' },
      { method: 'UserLoginV2', code: 4001, error: 'control pool dial failed', shows: '认证失效，请重新登录' },
    ],
  },
  {
    name: 'a refusal away from the login page ends the session with the table text',
    route: '/main',
    steps: [{ method: 'UserInfo', code: 4999, error: 'server response error', logout: '认证失效，请重新登录' }],
  },
  {
    name: '4001 on the main page ends the session without a message',
    route: '/main',
    steps: [{ method: 'GatewayList', code: 4001, error: 'token expired', logout: '认证失效，请重新登录' }],
  },
  {
    name: 'a session refusal on a poll ends the session and is not counted',
    route: '/main/gateway',
    steps: [{ method: 'CheckUserToken', code: 4999, logout: '认证失效，请重新登录' }],
  },
  {
    name: 'ten poll time-outs in a row show one message, then counting starts again',
    route: '/main',
    steps: [...repeat(9, timeout), { ...timeout, shows: '网络超时' }, ...repeat(9, timeout), { ...timeout, shows: '网络超时' }],
  },
  {
    name: 'the three polls share one count, and 5001 counts like 5599',
    route: '/main',
    steps: [
      ...repeat(3, timeout),
      ...repeat(3, { method: 'ServerSYNC', code: 5001, error: 'x' }),
      ...repeat(3, { method: 'TerminalCheck', code: 5599 }),
      { method: 'CheckUserToken', code: 5001, shows: '网络超时' },
    ],
  },
  {
    name: 'a good poll reply in between resets the count',
    route: '/main',
    steps: [...repeat(9, timeout), { method: 'ServerSYNC', code: 0 }, ...repeat(9, timeout)],
  },
  {
    name: 'other poll failures are never shown and reset the count',
    route: '/main',
    steps: [...repeat(9, timeout), { method: 'TerminalCheck', code: 5598, error: 'x' }, ...repeat(9, timeout)],
  },
  { name: '5594 without text', route: '/main', steps: [{ method: 'CertificateCreate', code: 5594 }] },
  { name: '5594 with text', route: '/main', steps: [{ method: 'GatewaySet', code: 5594, error: 'x', shows: '服务获取失败，正在重试' }] },
  { name: '5001 on the application list', route: '/main', steps: [{ method: 'ApplicationList', code: 5001, error: 'timeout' }] },
  { name: '5100 stays quiet, 5101 shows', route: '/main', steps: [{ method: 'GatewayPing', code: 5100, error: 'a' }, { method: 'GatewayPing', code: 5101, error: 'b', shows: 'b' }] },
  { name: 'a code without a row shows the reply text', route: '/main', steps: [{ method: 'UserInfo', code: 999999, error: 'x', shows: 'x' }] },
  {
    name: 'the upgrade poll never shows a message',
    route: '/main',
    steps: [
      { method: 'ApplicationUpgrade', code: 5598, error: 'x' },
      { method: 'ApplicationUpgrade', code: 999999, error: 'x' },
    ],
  },
  { name: 'success shows nothing even with text', route: '/login', steps: [{ method: 'ServerAuth', code: 0, error: '' }] },
];

describe('reply policy', () => {
  it.each(policyCases)('$name', async ({ route, steps }) => {
    const t = testClient();
    t.location.href = `tavrel://localhost/index.html#${route}`;
    const socket = await connected(t);
    t.lines.length = 0;
    for (const [i, step] of steps.entries()) {
      t.errors.length = 0;
      t.events.length = 0;
      const pending = t.client.send(step.method);
      await settle();
      const req = socket.sent[socket.sent.length - 1];
      expect(req.method).toBe(step.method);
      socket.reply(req, { code: step.code, error: step.error ?? '' });
      const resp = await pending;
      // The caller always gets the reply itself.
      expect(resp.code, `step ${i}`).toBe(step.code);
      expect(t.errors, `step ${i}`).toEqual(step.shows === undefined ? [] : [step.shows]);
      expect(t.events, `step ${i}`).toEqual(
        step.logout === undefined ? [] : [['logout', expect.objectContaining({ code: step.code, error: step.logout })]],
      );
    }
  });
});

describe('requests and replies', () => {
  it('a request made before the socket opens goes out once it opens', async () => {
    const t = testClient();
    const pending = t.client.serverAuth('10.0.0.5', 443);
    await vi.advanceTimersByTimeAsync(5000);
    const done = t.client.connect();
    await vi.advanceTimersByTimeAsync(2000);
    const socket = t.sockets[0];
    await vi.advanceTimersByTimeAsync(100);
    const auth = socket.sent.filter((r) => r.method === 'ServerAuth');
    expect(auth).toHaveLength(1);
    expect(JSON.parse(auth[0].body)).toEqual({ ip: '10.0.0.5', port: 443 });
    socket.reply(auth[0], { code: 0 });
    expect((await pending).code).toBe(0);
    socket.reply(socket.sent.find((r) => r.method === 'DllVersion')!, {});
    await done;
  });

  it('the envelope carries method, a v4 request id and the body as JSON text, in that order', async () => {
    const t = testClient({ newReqId: randomUuid });
    const socket = await connected(t);
    void t.client.gatewaySet(7);
    await settle();
    const frame = socket.sent[socket.sent.length - 1];
    expect(Object.keys(frame)).toEqual(['method', 'reqId', 'body']);
    expect(frame.method).toBe('GatewaySet');
    expect(frame.reqId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(frame.body).toBe('{"id":7}');
    void t.client.checkUserToken();
    await settle();
    expect(socket.sent[socket.sent.length - 1].body).toBe('{}');
  });

  it('replies are matched by request id, whatever their order; an unknown id is dropped', async () => {
    const t = testClient();
    const socket = await connected(t);
    const first = t.client.getUserInfo();
    const second = t.client.gatewayList();
    await settle();
    const [a, b] = socket.sent.slice(-2);
    // A stale reply that would end the session if it were matched.
    socket.reply({ ...a, reqId: 'ffffffff-ffff-4fff-bfff-ffffffffffff' }, { code: 4001, error: 'stale' });
    socket.reply(b, { code: 0, data: ['gateways'] });
    socket.reply(a, { code: 0, data: { account: 'alice' } });
    expect((await second).data).toEqual(['gateways']);
    expect((await first).data).toEqual({ account: 'alice' });
    expect(t.events).toEqual([]);
    expect(t.errors).toEqual([]);
    // Answered twice: the second answer has nobody waiting and is dropped too.
    socket.reply(a, { code: 4001, error: 'again' });
    await settle();
    expect(t.events).toEqual([]);
  });

  it('frames that do not decrypt or parse are dropped, other socket news goes to the console only', async () => {
    const t = testClient();
    const socket = await connected(t);
    const pending = t.client.checkUserToken();
    await settle();
    socket.deliver({ type: 'Text', data: 'garbage' });
    socket.deliver({ type: 'Text', data: 'sealed:{not json' });
    socket.deliver({ type: 'Close', data: null });
    socket.deliver('IO error: connection refused');
    await settle();
    expect(t.lines).toContain('console IO error: connection refused');
    socket.reply(socket.sent[socket.sent.length - 1], { code: 0 });
    expect((await pending).code).toBe(0);
    expect(t.client.getContentState()).toBe(true);
  });
});

describe('finding and starting the local service', () => {
  it('a service this page did not start is replaced by a fresh one on a free port', async () => {
    const t = testClient({ findProcess: vi.fn(async () => true) });
    await connected(t);
    expect(t.deps.killProcessByName).toHaveBeenCalledWith('client.exe');
    expect(t.deps.startService).toHaveBeenCalledWith(30000);
    // Only the process it started may serve the socket.
    expect(t.deps.openSocket).toHaveBeenCalledWith('ws://localhost:30000/dll', 4242);
    expect(t.events).toEqual([]);
    expect(t.lines).toContain('start Websocket use port 30000');
  });

  it('no running service: one is started, and nothing is killed', async () => {
    const t = testClient();
    await connected(t);
    expect(t.deps.killProcessByName).not.toHaveBeenCalled();
    expect(t.deps.startService).toHaveBeenCalledWith(30000);
    expect(t.events).toEqual([]);
  });

  it('the socket opens as soon as the service listens, however slow its start', async () => {
    let listening = false;
    const tries: number[] = [];
    const t0 = Date.now();
    const t = testClient({
      openSocket: vi.fn(async () => {
        tries.push(Date.now() - t0);
        if (!listening) throw new Error('IO error: Connection refused');
        const s = fakeSocket(t.sockets.length + 1);
        t.sockets.push(s);
        return s;
      }),
    });
    const done = t.client.connect();
    await vi.advanceTimersByTimeAsync(3000);
    // "下一步" asks again meanwhile: it joins the start under way.
    const again = t.client.connect();
    // It listens 7 s after its start, far past any fixed wait.
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.sockets).toEqual([]);
    listening = true;
    await vi.advanceTimersByTimeAsync(500);
    expect(t.sockets).toHaveLength(1);
    t.sockets[0].reply(t.sockets[0].sent.find((r) => r.method === 'DllVersion')!, { data: 'v' });
    await Promise.all([done, again]);
    // Soon after the start, then every half second; the last try opens.
    expect(tries.slice(0, 6)).toEqual([50, 150, 350, 750, 1250, 1750]);
    expect(tries[tries.length - 1]).toBe(7250);
    expect(tries.slice(4).every((at, i) => i === 0 || at - tries[3 + i] === 500)).toBe(true);
    expect(t.lines).toContain('Websocket port:30000 not open yet: Error: IO error: Connection refused');
    expect(t.deps.startService).toHaveBeenCalledTimes(1);
    expect(t.events).toEqual([]);
    expect(t.client.getContentState()).toBe(true);
  });

  it('the tries stop at the bound while the service runs; the next connect tries the same service again', async () => {
    const t = testClient({ openSocket: vi.fn(async () => Promise.reject(new Error('IO error: Connection refused'))) });
    let failure: unknown;
    const done = t.client.connect().catch((e) => (failure = e));
    await vi.advanceTimersByTimeAsync(SERVICE_OPEN_BOUND_MS - 1);
    expect(failure).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(String(failure)).toBe(
      'Error: the local service on port 30000 did not open its socket within 30 s: Error: IO error: Connection refused',
    );
    const tries = vi.mocked(t.deps.openSocket!).mock.calls.length;
    await vi.advanceTimersByTimeAsync(10000);
    expect(t.deps.openSocket).toHaveBeenCalledTimes(tries);
    expect(t.client.getContentState()).toBe(false);
    expect(t.lines).toContain('Websocket port:30000 connect state disconnect');
    // The service still runs: the next connect neither replaces nor restarts it.
    void t.client.connect();
    await vi.advanceTimersByTimeAsync(openRetryDelayMs(0));
    expect(t.deps.openSocket).toHaveBeenCalledTimes(tries + 1);
    expect(t.deps.openSocket).toHaveBeenLastCalledWith('ws://localhost:30000/dll', 4242);
    expect(t.deps.startService).toHaveBeenCalledTimes(1);
    expect(t.events).toEqual([]);
  });

  it('an open that hangs is given up at the bound; the socket it brings later is closed unused', async () => {
    let open: (ws: ReturnType<typeof fakeSocket>) => void = () => {};
    const t = testClient({ openSocket: vi.fn(() => new Promise<ShellWebSocket>((resolve) => (open = resolve))) });
    const done = t.client.connect();
    const outcome = expect(done).rejects.toThrow('did not open its socket within 30 s');
    await vi.advanceTimersByTimeAsync(SERVICE_OPEN_BOUND_MS);
    await outcome;
    const late = fakeSocket();
    open(late);
    await settle();
    expect(late.disconnect).toHaveBeenCalledWith(1000, 'Disconnected by client');
    expect(late.sent).toEqual([]);
    expect(t.client.getContentState()).toBe(false);
  });

  it('a reset by a service that has ended: shutDownClient, then a new service on a new port', async () => {
    // Another program of the same name keeps running: only this page's own process counts.
    const t = testClient({ findProcess: vi.fn(async () => true) });
    const first = await connected(t);
    expect(t.client.getContentState()).toBe(true);
    // The service answered UserLogout by ending its process; the reset and
    // the shell's news of the end come in either order.
    t.client.logout();
    await settle();
    first.deliver(PEER_RESET);
    t.endService(4242, 0);
    await settle();
    expect(t.client.getContentState()).toBe(false);
    expect(t.events).toEqual([['shutDownClient', undefined]]);
    expect(t.deps.startService).toHaveBeenCalledTimes(2);
    expect(t.deps.startService).toHaveBeenLastCalledWith(30001);
    await vi.advanceTimersByTimeAsync(openRetryDelayMs(0));
    expect(t.deps.openSocket).toHaveBeenLastCalledWith('ws://localhost:30001/dll', 4243);
    expect(t.client.getContentState()).toBe(true);
    expect(t.lines).toContain('restart Websocket use port 30001');
  });

  it('a start whose process ends before its socket opens is made again on the next free port, at once', async () => {
    // Another program holds the first port: the shell refuses its socket, as
    // this page did not start it, until the page's own process there ends.
    // How that end reaches the page: during the tries, while a try hangs, or
    // before the shell answered the start with the process id.
    const cases = [
      { name: 'during the tries', end: 'tries' },
      { name: 'while a try hangs', end: 'hanging' },
      { name: 'before the start was answered', end: 'early' },
    ];
    for (const { name, end } of cases) {
      let pid = 4242;
      const t = testClient({
        startService: vi.fn(async () => {
          // The first start could not listen: it ended before its id came back.
          if (end === 'early' && pid === 4242) t.endService(pid, 1);
          return pid++;
        }),
        openSocket: vi.fn(async (url: string, servedBy: number) => {
          if (url.endsWith(':30000/dll')) {
            if (end === 'hanging') return new Promise<never>(() => {});
            throw new Error(`websocket at ${url} is not served by process ${servedBy}`);
          }
          const s = fakeSocket(t.sockets.length + 1);
          t.sockets.push(s);
          return s;
        }),
      });
      const done = t.client.connect();
      await vi.advanceTimersByTimeAsync(3000);
      expect(t.deps.startService, name).toHaveBeenCalledTimes(end === 'early' ? 2 : 1);
      if (end !== 'early') t.endService(4242, 1);
      await settle();
      // Started again when the end is known, not after a wait.
      expect(t.deps.startService, name).toHaveBeenCalledTimes(2);
      expect(t.deps.startService, name).toHaveBeenLastCalledWith(30001);
      await vi.advanceTimersByTimeAsync(openRetryDelayMs(0));
      const socket = t.sockets[0];
      socket.reply(socket.sent.find((r) => r.method === 'DllVersion')!, { data: 'v' });
      await done;
      // Only the page's own processes were asked to serve a socket, and
      // nothing was used at the port the failed start had chosen.
      const calls = vi.mocked(t.deps.openSocket!).mock.calls;
      expect(calls[calls.length - 1], name).toEqual(['ws://localhost:30001/dll', 4243]);
      expect(calls.slice(0, -1).every(([url, by]) => url === 'ws://localhost:30000/dll' && by === 4242), name).toBe(true);
      expect(calls.length > 1, name).toBe(end !== 'early');
      expect(t.sockets, name).toHaveLength(1);
      expect(t.lines, name).toContain('client on port 30000 ended: exit status 1');
      expect(t.lines, name).toContain('restart Websocket use port 30001');
      expect(t.events, name).toEqual([]);
      expect(t.client.getContentState(), name).toBe(true);
    }
  });

  it('when every start ends at once, connect gives up without opening a socket', async () => {
    let pid = 5000;
    let failing = true;
    const t = testClient({
      startService: vi.fn(async () => {
        if (failing) t.endService(pid, 1);
        return pid++;
      }),
    });
    const done = t.client.connect();
    const outcome = expect(done).rejects.toThrow('the local service did not start');
    await vi.advanceTimersByTimeAsync(0);
    await outcome;
    expect(t.deps.startService).toHaveBeenCalledTimes(SERVICE_START_ATTEMPTS);
    expect(t.deps.openSocket).not.toHaveBeenCalled();
    // The next connect starts afresh.
    failing = false;
    void t.client.connect();
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.deps.startService).toHaveBeenCalledTimes(SERVICE_START_ATTEMPTS + 1);
    expect(t.deps.openSocket).toHaveBeenCalledTimes(1);
  });

  it('a start the shell refuses counts as a start that ended', async () => {
    let calls = 0;
    const t = testClient({
      startService: vi.fn(async () => {
        if (++calls === 1) throw new Error('cannot start client');
        return 4300;
      }),
    });
    void t.client.connect();
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.lines).toContain('start client failed: Error: cannot start client');
    expect(vi.mocked(t.deps.openSocket!).mock.calls).toEqual([['ws://localhost:30001/dll', 4300]]);
  });

  it('the service ending after the socket opened, with no reset: the socket is dropped and a new service started', async () => {
    const t = testClient();
    const first = await connected(t);
    // The end of another helper of the shell changes nothing.
    t.endService(9999, 0);
    await vi.advanceTimersByTimeAsync(SERVICE_END_RESET_WAIT_MS);
    expect(first.disconnect).not.toHaveBeenCalled();
    // Its own process ends late (it never listened; the socket reached
    // whatever holds the port, so no reset comes).
    t.endService(4242, 1);
    await vi.advanceTimersByTimeAsync(SERVICE_END_RESET_WAIT_MS - 1);
    expect(first.disconnect).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(first.disconnect).toHaveBeenCalledWith(1000, 'Disconnected by client');
    expect(t.client.getContentState()).toBe(false);
    expect(t.events).toEqual([['shutDownClient', undefined]]);
    expect(t.deps.startService).toHaveBeenLastCalledWith(30001);
    await vi.advanceTimersByTimeAsync(openRetryDelayMs(0));
    expect(t.deps.openSocket).toHaveBeenLastCalledWith('ws://localhost:30001/dll', 4243);
  });

  it('the end and the reset of the own service, in either order, start one new service', async () => {
    for (const resetFirst of [true, false]) {
      const t = testClient();
      const first = await connected(t);
      if (resetFirst) first.deliver(PEER_RESET);
      t.endService(4242, 0);
      if (!resetFirst) first.deliver(PEER_RESET);
      await vi.advanceTimersByTimeAsync(SERVICE_END_RESET_WAIT_MS + 2000);
      expect(t.deps.startService, `reset first: ${resetFirst}`).toHaveBeenCalledTimes(2);
      expect(t.events, `reset first: ${resetFirst}`).toEqual([['shutDownClient', undefined]]);
      // The reset is what the page reports, before the service is started again.
      const reset = t.lines.indexOf(PEER_RESET);
      expect(reset, `reset first: ${resetFirst}`).toBeGreaterThanOrEqual(0);
      expect(t.lines.indexOf('restart Websocket use port 30001'), `reset first: ${resetFirst}`).toBeGreaterThan(reset);
      expect(first.disconnect, `reset first: ${resetFirst}`).not.toHaveBeenCalled();
      expect(t.deps.openSocket, `reset first: ${resetFirst}`).toHaveBeenLastCalledWith('ws://localhost:30001/dll', 4243);
    }
  });

  it('a service that ends while its socket opens is not used', async () => {
    let opened = 0;
    const t = testClient({
      openSocket: vi.fn(async (url: string) => {
        const s = fakeSocket(++opened);
        t.sockets.push(s);
        if (url.endsWith(':30000/dll')) t.endService(4242, 1);
        return s;
      }),
    });
    const done = t.client.connect();
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.sockets[0].disconnect).toHaveBeenCalledWith(1000, 'Disconnected by client');
    expect(t.deps.startService).toHaveBeenLastCalledWith(30001);
    await vi.advanceTimersByTimeAsync(2000);
    const socket = t.sockets[1];
    socket.reply(socket.sent.find((r) => r.method === 'DllVersion')!, { data: 'v' });
    await done;
    expect(t.sockets[0].sent).toEqual([]);
    expect(t.deps.openSocket).toHaveBeenLastCalledWith('ws://localhost:30001/dll', 4243);
  });

  it('a reset while the service still runs keeps it and its port', async () => {
    let running = false;
    const t = testClient({ findProcess: vi.fn(async () => running) });
    const first = await connected(t);
    running = true;
    first.deliver(PEER_RESET);
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.events).toEqual([]);
    expect(t.deps.startService).toHaveBeenCalledTimes(1);
    expect(t.deps.openSocket).toHaveBeenLastCalledWith('ws://localhost:30000/dll', 4242);
  });

  it('disconnect closes with 1000 and the client reason', async () => {
    const t = testClient();
    const socket = await connected(t);
    await t.client.disconnect();
    expect(socket.disconnect).toHaveBeenCalledWith(1000, 'Disconnected by client');
  });
});

describe('operations', () => {
  it('login and the version check name the platform and the application version', async () => {
    const cases = [
      { arch: 'x86_64', plat: 'Windows-New-amd' },
      { arch: 'aarch64', plat: 'Windows-New-arm' },
    ];
    for (const { arch, plat } of cases) {
      const t = testClient({ arch: async () => arch });
      const socket = await connected(t);
      void t.client.login({ method: 1, code: '', account: 'alice', password: 'pw', rememberPassword: false });
      void t.client.appVersionCheck('alice');
      await settle();
      const [login, check] = socket.sent.slice(-2).map((r) => JSON.parse(r.body));
      expect(login).toEqual({ method: 1, code: '', account: 'alice', password: 'pw', rememberPassword: false, appPlat: plat, appVersion: '1.3.31' });
      expect(check).toEqual({ version: '1.3.31', appPlat: plat, account: 'alice' });
    }
  });

  it('sync hands the posture over and asks for the terminal check after its answer', async () => {
    const t = testClient();
    const socket = await connected(t);
    const done = t.client.sync();
    await settle();
    const env = socket.sent[socket.sent.length - 1];
    expect(env.method).toBe('SyncSystemEnvironment');
    expect(JSON.parse(env.body)).toMatchObject({ mac: 'AA:BB', appList: [], appVersion: '1.3.31' });
    expect(socket.sent.some((r) => r.method === 'TerminalCheck')).toBe(false);
    socket.reply(env, {});
    await settle();
    const check = socket.sent[socket.sent.length - 1];
    expect(check.method).toBe('TerminalCheck');
    socket.reply(check, { code: 0 });
    expect((await done).code).toBe(0);
  });

  it('tag list becomes choices; the application list carries its defaults', async () => {
    const t = testClient();
    const socket = await connected(t);
    const tags = t.client.tagList();
    void t.client.getAppList();
    await settle();
    const [tagReq, appReq] = socket.sent.slice(-2);
    expect(JSON.parse(appReq.body)).toEqual({ page: 1, size: 10, name: '', tagIds: [], property: 0 });
    socket.reply(tagReq, { data: { Tags: [{ Id: 3, Name: '办公' }] } });
    expect(await tags).toEqual([{ label: '办公', value: 3 }]);
    const none = t.client.tagList();
    await settle();
    socket.reply(socket.sent[socket.sent.length - 1], { data: null });
    expect(await none).toEqual([]);
  });

  it('certificateCreate makes the certs directory when it is missing', async () => {
    const mkdir = vi.fn(async () => {});
    const t = testClient({ exists: async () => false, mkdir });
    const socket = await connected(t);
    void t.client.certificateCreate();
    await settle();
    expect(mkdir).toHaveBeenCalledWith('/data/com.morlek.dev/certs');
    expect(socket.sent[socket.sent.length - 1].method).toBe('CertificateCreate');
  });
});
