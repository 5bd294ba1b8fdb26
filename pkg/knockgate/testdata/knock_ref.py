#!/usr/bin/python3
# Independent reference for the knock's wire form (needs python3-cryptography).
#   knock_ref.py encode KEY TIME NONCE_HEX JSON   -> datagram hex (aes-256-cfb)
#   knock_ref.py decode KEY DATAGRAM_HEX          -> JSON report of what it holds
# The key text's 32 bytes are the AES-256 key, its first 16 the IV; the whole
# packet is encrypted once more after the body, each time from the IV.
import hashlib, json, struct, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

def cfb(key, data, enc):
    c = Cipher(algorithms.AES(key[:32]), modes.CFB(key[:16]))
    op = c.encryptor() if enc else c.decryptor()
    return op.update(data) + op.finalize()

def encode(key, t, nonce, js):
    body = struct.pack('>Q', t) + nonce + js
    packet = bytes([0x12, 0x34, 1, 3]) + hashlib.md5(body).digest() + cfb(key, body, True)
    return cfb(key, packet, True)

def decode(key, dgram):
    packet = cfb(key, dgram, False)
    body = cfb(key, packet[20:], False)
    return {
        'start': packet[:2].hex(), 'version': packet[2], 'method': packet[3],
        'md5_ok': hashlib.md5(body).digest() == packet[4:20],
        'time': struct.unpack('>Q', body[:8])[0], 'nonce': body[8:12].hex(),
        'json': body[12:].decode('utf-8'),
    }

if sys.argv[1] == 'encode':
    key = sys.argv[2].encode()
    print(encode(key, int(sys.argv[3]), bytes.fromhex(sys.argv[4]), sys.argv[5].encode()).hex())
else:
    print(json.dumps(decode(sys.argv[2].encode(), bytes.fromhex(sys.argv[3])), sort_keys=True))
