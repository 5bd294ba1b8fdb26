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
