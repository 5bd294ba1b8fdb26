import { describe, expect, it } from 'vitest';
import { rewriteEndpoint, v2rayConfigWithPort } from './tcpRewrite';

const config = [
  '[Interface]',
  'Address = 10.0.0.2/32',
  '[Peer]',
  'AllowedIPs = 10.0.0.0/24',
  'Endpoint = 1.2.3.4:443',
  '# Endpoint = 1.2.3.4:443',
  '',
].join('\n');

describe('rewriteEndpoint', () => {
  it.each([
    {
      name: 'the first occurrence becomes the local port, a later one stays',
      endPoint: 'Endpoint = 1.2.3.4:443',
      port: 30001,
      want: config.replace('Endpoint = 1.2.3.4:443\n#', 'Endpoint = 127.0.0.1:30001\n#'),
    },
    { name: 'an endpoint the text does not hold changes nothing', endPoint: 'Endpoint = 5.6.7.8:1', port: 30001, want: config },
    { name: 'an empty endpoint changes nothing', endPoint: '', port: 30001, want: config },
  ])('$name', ({ endPoint, port, want }) => {
    expect(rewriteEndpoint(config, endPoint, port)).toBe(want);
  });

  it('takes dollar signs in the texts literally', () => {
    expect(rewriteEndpoint('a $& b', '$&', 7)).toBe('a Endpoint = 127.0.0.1:7 b');
  });
});

describe('v2rayConfigWithPort', () => {
  it('keeps the first inbound on loopback at the port and the outbounds, as compact JSON', () => {
    const cfg = JSON.stringify(
      {
        log: { access: '/etc/cron.d/x' },
        api: { tag: 'api' },
        inbounds: [
          { listen: '0.0.0.0', port: 0, protocol: 'dokodemo-door', settings: { network: 'udp' } },
          { listen: '0.0.0.0', port: 1080, protocol: 'socks' },
        ],
        outbounds: [{ protocol: 'vless' }],
        routing: { rules: [] },
      },
      null,
      2,
    );
    expect(v2rayConfigWithPort(cfg, 30001)).toBe(
      '{"inbounds":[{"listen":"127.0.0.1","port":30001,"protocol":"dokodemo-door","settings":{"network":"udp"}}],"outbounds":[{"protocol":"vless"}]}',
    );
  });

  it.each([
    ['not JSON', '{', 'v2ray configuration is not JSON'],
    ['no inbounds', '{"outbounds":[]}', 'v2ray configuration has no inbound'],
    ['empty inbounds', '{"inbounds":[]}', 'v2ray configuration has no inbound'],
    ['JSON null', 'null', 'v2ray configuration has no inbound'],
  ])('%s fails with a text', (_name, cfg, text) => {
    expect(() => v2rayConfigWithPort(cfg, 1)).toThrow(text);
  });
});
