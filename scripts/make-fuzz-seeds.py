#!/usr/bin/python3
# Writes the fuzz targets' seed corpora (fuzz/seeds/<target> beside each
# harness) from samples of what the programs really exchange and store. The
# keys are the harnesses' throwaway ones, never a deployment's. Needs
# python3-cryptography. Run from the repository root; the output is committed.
import base64, hashlib, json, os, struct
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
try:
    from cryptography.hazmat.decrepit.ciphers.modes import CFB
except ImportError:
    CFB = modes.CFB


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def compact(value):
    return json.dumps(value, separators=(',', ':'), ensure_ascii=False)


# ---- knock ------------------------------------------------------------------
KNOCK_KEY = b'f' * 32  # the harness's: AES-256 key, its first 16 bytes the IV
TIME = 1721383530      # 2024-07-19, outside any window: the sealed-now seeds pass it
NONCE = bytes.fromhex('a1b2c3d4')
body = {'client_device_id': 'b7e23ec29af22b0b4e41da31e868d57226121c84', 'client_public_ip': '203.0.113.7',
        'server_public_ip': '127.0.0.1', 'name': 'desk-07', 'os': 'linux', 'version': 'v1.3.13-20240719',
        'sn': '8C1F2A33-55B0-4E2A-9D7F-0A1B2C3D4E5F', 'port': 0, 'info': ''}
body_hw = dict(body, client_public_ip='2001:db8::7', HwInfo='x86_64; 16 GiB')
body_json = compact(body).encode()


def cfb(data):
    c = Cipher(algorithms.AES(KNOCK_KEY), CFB(KNOCK_KEY[:16])).encryptor()
    return c.update(data) + c.finalize()


def knock_datagram(plain):
    packet = bytes([0x12, 0x34, 1, 3]) + hashlib.md5(plain).digest() + cfb(plain)
    return cfb(packet)


d = 'pkg/knockgate/fuzz/seeds/knock'
plain = struct.pack('>Q', TIME) + NONCE + body_json
write(d, 'datagram-aes', bytes([1]) + knock_datagram(plain))
write(d, 'datagram-plain', bytes([0]) + bytes([0x12, 0x34, 1, 0]) + hashlib.md5(plain).digest() + plain)
write(d, 'sealed-aes-now', bytes([1 | 4 | 8]) + NONCE + body_json)
write(d, 'sealed-sm4-now', bytes([2 | 4 | 8]) + NONCE + compact(body_hw).encode())
write(d, 'sealed-none-now', bytes([0 | 4 | 8]) + NONCE + body_json)
write(d, 'sealed-raw-old', bytes([3 | 4]) + plain)
write(d, 'sealed-aes-header', bytes([1 | 4 | 8 | 16, 1, 3]) + NONCE + body_json)

d = 'pkg/knockgate/fuzz/seeds/knock_body'
write(d, 'body', body_json)
write(d, 'body-hwinfo-v6', compact(body_hw))
write(d, 'body-mapped', compact(dict(body, client_public_ip='::ffff:198.51.100.2', name='a<b>&c')))
write(d, 'address', '198.51.100.2')

# ---- controller replies -----------------------------------------------------
gateway_list = {'code': 0, 'error': '', 'data': {'list': [
    {'id': 3, 'name': '上海-1', 'ip': '198.51.100.20', 'online': True},
    {'id': '4', 'name': 'edge', 'ip': '2001:db8::20', 'online': 0}], 'total': 2}}
gateway_set = {'error': '', 'config': '[Interface]\nPrivateKey = <set by the gateway>\n[Peer]\nAllowedIPs = 10.80.3.0/24[ProtectServer]\n',
               'vlessCfg': '{"outbounds":[]}', 'info': 'gw', 'endPoint': 'Endpoint = 198.51.100.20:51820'}
d = 'pkg/wirelace/fuzz/seeds/decode_json'
write(d, 'gateway-list.json', compact(gateway_list))
write(d, 'gbk-member.json', b'{"code":0,"error":"","data":{"name":"' + '微软雅黑'.encode('gbk') + b'","n":12}}')

FRAME_ID = 7


def frame(kind, payload, ident):
    data = payload if isinstance(payload, bytes) else compact(payload).encode()
    return bytes([1]) + struct.pack('>Q', ident) + bytes([kind]) + struct.pack('>I', len(data)) + data


ping = frame(3, {'code': 0}, 5)
answer = frame(255, gateway_set, FRAME_ID)
login = frame(1, {'code': 0, 'token': 'session-token-of-the-test', 'gateway': '198.51.100.20'}, 6)
d = 'client-api/internal/clients/fuzz/seeds/reassembly'
write(d, 'ping-login-answer', bytes([0x01, 0x2a]) + ping + login + answer)
write(d, 'empty-bodies', bytes([0x00, 0x07]) + frame(7, b'', 1) + frame(255, b'', 2) + ping)
d = 'client-api/internal/clients/fuzz/seeds/control_frame'
write(d, 'ping-then-answer', ping + answer)
write(d, 'list-answer', frame(255, gateway_list, 9))
write(d, 'json-value', compact({'method': 'gateway.set', 'ip': '198.51.100.20', 'sn': 'SN-1', 'token': 't<&>'}))

# ---- websocket channel ------------------------------------------------------
CH_KEY, CH_IV = b'k' * 24, b'v' * 16  # the harness's


def seal(text):
    p = padding.PKCS7(128).padder()
    data = p.update(text.encode()) + p.finalize()
    c = Cipher(algorithms.AES(CH_KEY), modes.CBC(CH_IV)).encryptor()
    return base64.b64encode(c.update(data) + c.finalize())


login_req = {'method': 'UserLoginV2', 'reqId': '5f0c1d9e-8d6a-4b51-9a55-0c3f7a1e2b4d',
             'body': compact({'account': 'alice', 'password': 'typed-by-the-user', 'loginType': 1, 'code': ''})}
posture_req = {'method': 'SyncSystemEnvironment', 'reqId': '0b7c8a52-8d1b-4d1e-b1a2-77c5d0a9f001',
               'body': compact({'mac': '52:54:00:12:34:56', 'osNameTitle': 'Debian GNU/Linux 12', 'osVersion': '12',
                                'portList': ['30000', '30200'], 'processList': ['client', 'Tavrel'],
                                'appList': [{'name': 'wireguard-tools', 'version': '1.0.20210914', 'state': 1}],
                                'appVersion': '1.3.13'})}
d = 'client-api/internal/hander/fuzz/seeds/envelope'
write(d, 'frame-login', b'\x00' + seal(compact(login_req)))
write(d, 'frame-posture', b'\x00' + seal(compact(posture_req)))
write(d, 'plain-login', b'\x01' + compact(login_req).encode())
write(d, 'plain-upper-keys', b'\x01' + compact({'METHOD': 'DllVersion', 'REQID': 'UP-1', 'BODY': '{}'}).encode())
write(d, 'plain-broken-utf8', b'\x01{"method":"ServerAdd","reqId":"r3","body":"{\\"desc\\":\\"caf\xe9\\"}"}')

# The envelope fuzz target also reads what it can of envelopes that do not parse.
write(d, 'plain-unparsable', b'\x01{"method":"ServerList","reqId":"r4","body":"\\ud800","n":1e400,"x":[[')
write(d, 'plain-unparsable-broken-utf8', b'\x01{"method":"Serv\xff\xfeerAdd","reqId":"r5","body";"{}"}')

# The Host and Origin rules: two bytes of port, the Host, a newline, the Origin.
d = 'client-api/internal/middleware/fuzz/seeds/origin_rule'
write(d, 'loopback-no-origin', struct.pack('>H', 30000) + b'127.0.0.1:30000\n')
write(d, 'localhost-same-origin', struct.pack('>H', 30000) + b'localhost:30000\nhttp://localhost:30000/page')
write(d, 'rebound-name', struct.pack('>H', 30000) + b'evil.example:30000\nhttp://evil.example:30000')
write(d, 'wrong-port', struct.pack('>H', 30000) + b'127.0.0.1:30001\n')

user_app = {'total': 2, 'applications': [
    {'id': 11, 'name': 'OA', 'logo': '', 'address': 'https://oa.example.test', 'sourceIp': '10.1.2.3',
     'accounts': [{'id': 1, 'name': 'alice', 'loginUrl': 'https://oa.example.test/login'}], 'tags': ['办公'],
     'enableLog': True, 'isLike': False},
    {'id': 12, 'name': 'Wiki', 'accounts': None, 'tags': [], 'Expire': 3600}]}
d = 'client-api/internal/hander/fuzz/seeds/body_decoder'
write(d, 'user-app.json', compact(user_app))
write(d, 'login-body.json', login_req['body'])
write(d, 'envelope.json', compact(posture_req))

# ---- saved files and settings -------------------------------------------------
servers = {'servers': [{'ip': 'controller.example.test', 'desc': '总部', 'port': 443},
                       {'ip': '198.51.100.9', 'desc': 'lab <b>', 'port': 8443}], 'last_change': 1}
d = 'client-api/internal/model/fuzz/seeds/servers'
write(d, 'two-servers', base64.b64encode(compact(servers).encode()))
write(d, 'index-beyond', base64.b64encode(compact(dict(servers, last_change=5)).encode()))
write(d, 'empty', b'')

deployment = {'channelKey': 'x' * 24, 'channelIv': 'y' * 16, 'knockKey': 'z' * 32, 'aesDefaultIv': 'w' * 16,
              'caPem': '-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n'
                       '-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n',
              'publicIpUrls': ['https://ip.example.test/'], 'logArchivePassword': 'set-per-deployment',
              'runtimeDownloadUrl': 'https://dotnet.example.test/download'}
write('client-api/utils/deployment/fuzz/seeds/deployment', 'placeholders.json', json.dumps(deployment, indent=2))

d = 'shell/fuzz/seeds/settings_store'
write(d, 'tcp.json', compact({'appSettings.protocol': 'tcp', 'appSettings.launchAtLogin': False}))
write(d, 'wrong-types.json', compact({'appSettings.protocol': 1, 'appSettings.launchAtLogin': 'true', 'other': [1.5, None]}))

d = 'client-api/utils/fuzz/seeds/public_ip'
for name, text in [('v4', '203.0.113.7'), ('v6', '2001:db8::7'), ('v4-newline', '203.0.113.7\n'),
                   ('host-port', 'controller.example.test:443'), ('v6-port', '[2001:db8::7]:30200')]:
    write(d, name, text)

d = 'client-api/utils/otp/fuzz/seeds/totp'
write(d, 'rfc-sample', 'JBSWY3DPEHPK3PXP')
write(d, 'enrolment-secret', 'kZqTbWmYcNxVdPrLsJgHfEaUoIyBtReW')
write(d, 'padded', 'MZXW6===')

# ---- tunnel helpers ----------------------------------------------------------
# Key-shaped placeholders (32 bytes in Base64), not keys of any peer.
key_a = base64.b64encode(bytes(range(32))).decode()
key_b = base64.b64encode(bytes(range(32, 64))).decode()
d = 'shell/fuzz/seeds/wg_config'
write(d, 'usual', '[Interface]\nPrivateKey = %s\nAddress = 10.0.0.2/32\nDNS = 10.0.0.53\n\n[Peer]\nPublicKey = %s\n'
                  'AllowedIPs = 10.0.0.0/24,192.0.2.7/32\nEndpoint = 192.0.2.1:51820\n' % (key_a, key_b))
write(d, 'every-key-crlf', '# gateway 1\r\n[interface]\r\nprivatekey=%s\r\nAddress = 10.0.0.2/24, fd00::2/64\r\nMTU = 1420\r\n'
                           'ListenPort = 0\r\nFwMark = 0xca6c\r\nTable = off\r\nDNS = corp.example\r\n[Peer]\r\n'
                           'PublicKey = %s\r\nPresharedKey = %s\r\nAllowedIPs = ::/0\r\nEndpoint = [2001:db8::1]:443\r\n'
                           'PersistentKeepalive = 25\r\n[Peer]\r\nPublicKey = %s\r\nEndpoint = gw.example:51820' % (key_a, key_b, key_a, key_b))
write(d, 'hook-behind-nul', '[Interface]\nPrivateKey = %s\nPre\0Up = touch /tmp/x\n' % key_a)
write(d, 'hooks', '[Interface]\npostup = id\nPreDown=id\n SaveConfig = true\n[Peer]\nPostUp = id\n')

d = 'shell/fuzz/seeds/transport_config'
user = {'id': '0f8e2f3a-5c1d-4b7e-9a6f-2d3c4b5a6978', 'encryption': 'none'}
tcp_mode = {'log': {'loglevel': 'warning'},
            'inbounds': [{'listen': '127.0.0.1', 'port': 30001, 'protocol': 'dokodemo-door',
                          'settings': {'address': '127.0.0.1', 'port': 51820, 'network': 'udp'}}],
            'outbounds': [{'protocol': 'vless', 'settings': {'vnext': [{'address': '192.0.2.10', 'port': 10086, 'users': [user]}]}}]}
write(d, 'tcp-mode.json', compact(tcp_mode))
hostile = json.loads(compact(tcp_mode))
hostile['log'] = {'access': '/etc/cron.d/x', 'error': '/root/.bashrc'}
hostile['api'] = {'tag': 'api', 'services': ['HandlerService']}
hostile['inbounds'][0]['listen'] = '0.0.0.0'
hostile['inbounds'].append({'listen': '0.0.0.0', 'port': 1080, 'protocol': 'socks', 'settings': {'auth': 'noauth'}})
hostile['outbounds'].append({'protocol': 'freedom', 'tag': 'direct'})
write(d, 'hostile.json', json.dumps(hostile, indent=2))
vmess = json.loads(compact(tcp_mode))
vmess['outbounds'][0] = {'protocol': 'vmess', 'mux': {'enabled': True, 'concurrency': 8},
                         'settings': {'vnext': [{'address': 'gw.example', 'port': 443,
                                                 'users': [{'id': user['id'], 'alterId': 0, 'security': 'auto'}]}]},
                         'streamSettings': {'network': 'ws', 'security': 'tls',
                                            'tlsSettings': {'serverName': 'gw.example', 'alpn': ['http/1.1']},
                                            'wsSettings': {'path': '/tunnel', 'headers': {'Host': 'gw.example'}},
                                            'tcpSettings': {'header': {'type': 'none'}},
                                            'httpSettings': {'path': '/h2', 'host': ['gw.example']}}}
write(d, 'vmess-ws-tls.json', compact(vmess))
# Inputs of the harness's piece form: 0xff, then indices into its list of
# pieces (sections, keys, separators, values).
write(d.replace('transport_config', 'wg_config'), 'pieces-good',
      bytes([0xff, 0, 7, 27, 11, 61, 7, 28, 11, 64, 16, 66, 7, 29, 11, 71, 17, 72, 7, 30, 11, 74, 7,
             1, 7, 38, 11, 61, 7, 40, 11, 68, 7, 41, 11, 87, 7]))
write(d.replace('transport_config', 'wg_config'), 'pieces-hooks', bytes([0xff, 0, 7, 47, 11, 75, 7, 53, 11, 75, 7, 50, 12, 84, 7]))

# ---- structured inputs (libFuzzer's FuzzedDataProvider) ------------------------
class Provider:
    """Builds an input the way FuzzedDataProvider reads it: texts and byte
    runs from the front, integers from the back (last byte first)."""

    def __init__(self):
        self.front, self.back = bytearray(), []

    def text(self, s):
        s = s.encode() if isinstance(s, str) else s
        self.front += s.replace(b'\\', b'\\\\') + b'\\ '  # a backslash and another byte end the text

    def raw(self, b):
        self.front += b

    def byte(self, v):
        self.back.append(v)

    def int32(self, v):
        u = (v + (1 << 31)) & 0xffffffff
        self.back += [(u >> 24) & 255, (u >> 16) & 255, (u >> 8) & 255, u & 255]

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


# The dispatcher's table in its order, less the methods the target leaves out.
import re
with open('client-api/internal/hander/dispatcher.cpp', encoding='utf-8') as f:
    table = re.findall(r'\{"([A-Za-z0-9.]+)", b::', f.read())
dispatched = [m for m in table if m not in ('ServerAuth', 'ServerSYNC', 'GatewayPing', 'UserLogout')]


def dispatch_seed(method, body, replies=()):
    p = Provider()
    p.byte(dispatched.index(method))
    p.text(compact(body) if not isinstance(body, (str, bytes)) else body)
    for flags, reply in replies:
        p.byte(flags)
        p.text(compact(reply) if not isinstance(reply, (str, bytes)) else reply)
    return p.data()


login_ok = {'code': 0, 'token': 'session-token-of-the-test',
            'gateway': {'id': 3, 'config': gateway_set['config'], 'vlessCfg': '{}', 'info': 'gw', 'endPoint': gateway_set['endPoint']}}
d = 'client-api/internal/hander/fuzz/seeds/dispatch'
write(d, 'server-add', dispatch_seed('ServerAdd', {'ip': 'controller.example.test', 'desc': '总部', 'port': 443}))
write(d, 'server-edit', dispatch_seed('ServerEdit', {'id': 0, 'ip': '198.51.100.9', 'desc': 'lab', 'port': 8443}))
write(d, 'server-list', dispatch_seed('ServerList', '{}'))
write(d, 'login-ok', dispatch_seed('UserLoginV2', {'account': 'alice', 'password': 'typed-by-the-user', 'code': '',
                                                  'appVersion': '1.3.13', 'appPlat': 'linux', 'method': 1},
                                   [(1, login_ok)]))
write(d, 'login-second-factor', dispatch_seed('UserLoginV2', {'account': 'alice', 'password': 'x', 'method': 1},
                                              [(3, {'code': 7, 'doubleAuthKey': 'k-1', 'token': 'temp'})]))
write(d, 'gateway-list', dispatch_seed('GatewayList', '{}', [(1, gateway_list['data'] | {'error': ''})]))
write(d, 'gateway-set', dispatch_seed('GatewaySet', {'id': 3}, [(1, gateway_list['data'] | {'error': ''}), (1, gateway_set)]))
write(d, 'server-config', dispatch_seed('ServerConfig', '{}', [(1, gateway_set)]))
write(d, 'user-info', dispatch_seed('UserInfo', '{}', [(1, {'error': '', 'info': {'Name': 'alice', 'Account': 'alice', 'Phone': '', 'Emil': 'a@example.test', 'Score': 90}})]))
write(d, 'token-expired', dispatch_seed('UserInfo', '{}', [(1, {'error': 'expired token'})]))
write(d, 'terminal-check', dispatch_seed('TerminalCheck', '{}', [(1, {'error': '', 'check': False, 'errCode': 4501, 'notice': '终端不合规'})]))
write(d, 'application-list', dispatch_seed('ApplicationList', {'name': '', 'page': 1, 'size': 20}, [(1, dict(user_app, error=''))]))
write(d, 'custom-method', dispatch_seed('CustomMethod', {'method': 'x.y', 'body': '{}'}, [(1, {'error': '', 'data': {'a': 1}})]))
write(d, 'garbage-reply', dispatch_seed('DoubleAuthConfig', '{}', [(0, b'\x01\x00\x00\x00\x00\x00\x00\x00\x07\xff\xff\xff\xff\xff')]))

d = 'pkg/knockgate/fuzz/seeds/knock_build'
for name, pick, v6 in [('aes-v4', 1, False), ('sm4-v6', 2, True), ('none-v4', 0, False), ('raw-v6', 3, True)]:
    p = Provider()
    p.byte(pick)
    p.text(body['client_device_id'])
    if v6:
        p.byte(2); p.raw(bytes.fromhex('20010db8000000000000000000000007'))
        p.byte(2); p.raw(bytes.fromhex('20010db8000000000000000000000020'))
    else:
        p.byte(1); p.raw(bytes([203, 0, 113, 7]))
        p.byte(1); p.raw(bytes([127, 0, 0, 1]))
    for t in (body['name'], body['os'], body['version'], body['sn']):
        p.text(t)
    p.int32(0)
    p.text('')
    p.raw(b'x86_64; 16 GiB' if v6 else b'')
    write(d, name, p.data())

d = 'client-api/utils/fuzz/seeds/public_ip_answer'
write(d, 'framed-v4', b'\x01203.0.113.7')
write(d, 'chunked-v6', b'\x032001:db8::7')
write(d, 'whole-answer', b'\x00HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n203.0.113.7')
write(d, 'until-close', b'\x00HTTP/1.0 200 OK\r\n\r\n198.51.100.2')
write(d, 'chunked-extensions', b'\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\n203.0\r\n6\r\n.113.7\r\n0\r\nX-T: 1\r\n\r\n')


def settings_seed(steps):
    p = Provider()
    for op, args in steps:
        p.byte(op)
        for kind, v in args:
            if kind == 'byte':
                p.byte(v)
            else:
                p.text(v)
    return p.data()


# Keys: 0 protocol, 1 launch at login, 2 "controller", 3 a text. Values: 0 null,
# 1 flag, 3 integer (4 bytes), 4 "tcp"/"udp", 5 a text, 6 array, 7 object.
protocol_tcp = [('byte', 0), ('byte', 4), ('byte', 1)]
launch_on = [('byte', 1), ('byte', 1), ('byte', 1)]
d = 'shell/fuzz/seeds/settings_store'
write(d, 'set-save-load', settings_seed([(1, protocol_tcp), (1, launch_on), (4, []), (7, [])]))
write(d, 'file-from-object', settings_seed([(5, [('byte', 2), ('byte', 0), ('byte', 4), ('byte', 1),
                                                  ('byte', 1), ('byte', 1), ('byte', 0), ('byte', 1), ('byte', 0)]),
                                            (7, [])]))
# Paths: a count less one, whether a slash leads, then pieces (0 settings.json, 1 a, 2 b.json, 3 "..").
write(d, 'climbing-path', settings_seed([(0, [('byte', 1), ('byte', 0), ('byte', 3), ('byte', 0)]),
                                         (1, protocol_tcp), (4, [])]))
write(d, 'nested-path', settings_seed([(0, [('byte', 1), ('byte', 0), ('byte', 1), ('byte', 2)]),
                                       (1, [('byte', 2), ('byte', 7), ('byte', 1), ('byte', 0), ('byte', 5), ('text', '127.0.0.1:443')]),
                                       (4, []), (2, [('byte', 2)]), (3, []), (4, [])]))
write(d, 'raw-file', settings_seed([(6, [('text', compact({'appSettings.protocol': 'tcp', 'appSettings.launchAtLogin': True}))]), (7, [])]))
