import { describe, expect, it } from 'vitest';
import type { Resp } from '../service/errorMessages';
import { connectTunnel, disconnectTunnel, type TunnelDeps } from './connect';

type ServerConfig = { config: string; endPoint: string; v2rayCfg: string };

const CONFIG = '[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nAllowedIPs = 10.0.0.0/24\nEndpoint = 1.2.3.4:443\n';
const V2RAY = '{"inbounds":[{"port":0,"protocol":"dokodemo-door"}],"outbounds":[{"protocol":"vless"}]}';

const resp = <T>(data: T, error = ''): Resp<T> => ({ code: error ? 5598 : 0, error, data, systemMsg: '' });

// Records every step the procedure takes, in order, as one line each.
function world(opts: { stored?: string | null; gateways?: { id: number }[] | null; server?: Resp<ServerConfig | null>; port?: number | null; vpnAddErr?: string } = {}) {
  const steps: string[] = [];
  const files: Record<string, string> = {};
  const server = opts.server ?? resp<ServerConfig | null>({ config: CONFIG, endPoint: 'Endpoint = 1.2.3.4:443', v2rayCfg: V2RAY });
  const deps: TunnelDeps = {
    client: {
      gatewayList: async () => {
        steps.push('GatewayList');
        return resp(opts.gateways === undefined ? [{ id: 7 }] : opts.gateways) as never;
      },
      gatewaySet: async (id: number) => {
        steps.push(`GatewaySet ${id}`);
        return resp('-');
      },
      serverConfig: async () => {
        steps.push('ServerConfig');
        return server as never;
      },
    },
    runVpnHelper: async (action) => {
      steps.push(`vpn ${action}`);
      return { code: 0, signal: null, stdout: '', stderr: action === 'add' ? (opts.vpnAddErr ?? '') : '' };
    },
    killV2ray: async () => void steps.push('kill v2ray.exe'),
    startV2ray: async () => void steps.push('start v2ray'),
    getAvailablePort: async () => {
      steps.push('get_available_port');
      return opts.port === undefined ? 30001 : opts.port;
    },
    writeAppFile: async (name, text) => {
      steps.push(`write ${name}`);
      files[name] = text;
    },
    storedGateway: () => (opts.stored === undefined ? null : opts.stored),
    setDisconnected: (v) => steps.push(`disconnected=${v}`),
    log: {
      debug: (m) => steps.push(`debug ${m}`),
      info: (m) => steps.push(`info ${m}`),
      error: (m) => steps.push(`error ${m}`),
    },
  };
  return { deps, steps, files };
}

const actions = (steps: string[]) => steps.filter((s) => !/^(debug|info|error) /.test(s));

describe('connectTunnel', () => {
  it('UDP: writes the configuration unchanged and starts no carrier', async () => {
    const w = world();
    await connectTunnel('udp', w.deps);
    expect(actions(w.steps)).toEqual([
      'disconnected=true',
      'vpn remove',
      'kill v2ray.exe',
      'ServerConfig',
      'write tavrel.conf',
      'vpn add',
      'disconnected=false',
    ]);
    expect(w.files).toEqual({ 'tavrel.conf': CONFIG });
    expect(w.steps[0]).toBe('info 使用 udp 协议连接');
  });

  it('TCP: points the endpoint at the local carrier and starts it before the tunnel', async () => {
    const w = world();
    await connectTunnel('tcp', w.deps);
    expect(actions(w.steps)).toEqual([
      'disconnected=true',
      'vpn remove',
      'kill v2ray.exe',
      'ServerConfig',
      'get_available_port',
      'write v2ray.json',
      'start v2ray',
      'write tavrel.conf',
      'vpn add',
      'disconnected=false',
    ]);
    expect(w.files['tavrel.conf']).toBe(CONFIG.replace('Endpoint = 1.2.3.4:443', 'Endpoint = 127.0.0.1:30001'));
    expect(JSON.parse(w.files['v2ray.json']).inbounds[0].port).toBe(30001);
    expect(w.steps).toContain('debug use port 30001');
  });

  it('TCP without a carrier configuration still names the local port and starts nothing', async () => {
    const w = world({ server: resp({ config: CONFIG, endPoint: 'Endpoint = 1.2.3.4:443', v2rayCfg: '' }) });
    await connectTunnel('tcp', w.deps);
    expect(w.steps).not.toContain('start v2ray');
    expect(w.files['v2ray.json']).toBeUndefined();
    expect(w.files['tavrel.conf']).toContain('Endpoint = 127.0.0.1:30001');
  });

  it('TCP with no free port leaves the tunnel down', async () => {
    const w = world({ port: null });
    await connectTunnel('tcp', w.deps);
    expect(w.files).toEqual({});
    expect(w.steps).not.toContain('vpn add');
    expect(w.steps[w.steps.length - 1]).toBe('disconnected=false');
  });

  it.each([
    { name: 'a stored gateway the list holds is set before the configuration is read', stored: '7', gateways: [{ id: 3 }, { id: 7 }], want: ['GatewayList', 'GatewaySet 7', 'ServerConfig'], logged: 'info 设置网关 7' },
    { name: 'a stored gateway the list no longer holds is skipped', stored: '9', gateways: [{ id: 7 }], want: ['GatewayList', 'ServerConfig'], logged: 'error 网关不存在' },
    { name: 'a list without data skips the gateway', stored: '7', gateways: null, want: ['GatewayList', 'ServerConfig'], logged: 'error 网关不存在' },
    { name: 'no stored gateway asks no list', stored: null, gateways: [{ id: 7 }], want: ['ServerConfig'], logged: undefined },
  ])('$name', async ({ stored, gateways, want, logged }) => {
    const w = world({ stored, gateways });
    await connectTunnel('udp', w.deps);
    expect(w.steps.filter((s) => /^(Gateway|ServerConfig)/.test(s))).toEqual(want);
    if (logged) expect(w.steps).toContain(logged);
  });

  it('a configuration error writes no file and starts no helper, and the status leaves "已断开"', async () => {
    const w = world({ server: resp(null, 'please set gateway') });
    await connectTunnel('tcp', w.deps);
    expect(w.files).toEqual({});
    expect(actions(w.steps)).toEqual(['disconnected=true', 'vpn remove', 'kill v2ray.exe', 'ServerConfig', 'disconnected=false']);
  });

  it('logs the helper failure text', async () => {
    const w = world({ vpnAddErr: 'RTNETLINK answers: Operation not permitted' });
    await connectTunnel('udp', w.deps);
    expect(w.steps).toContain('error 启动WG服务 异常 RTNETLINK answers: Operation not permitted');
  });
});

describe('disconnectTunnel', () => {
  it('removes the tunnel, marks it down, then stops the carrier', async () => {
    const w = world();
    await disconnectTunnel(w.deps);
    expect(w.steps).toEqual(['vpn remove', 'disconnected=true', 'kill v2ray.exe']);
  });
});
