#!/usr/bin/python3
"""Writes a development deployment: fresh random channel key and IV, knock
key, default AES IV, log-archive password and a fresh certificate authority
shaped like the delivered one (CN "tavrel", serial 2019, RSA 4096, SHA-256,
CA true, valid to 2123-03-15 06:48:44 UTC). The file is created with mode 0600.

Usage: make-deployment.py OUT [--public-ip-url URL]... [--runtime-download-url URL]
                              [--ca-bits N] [--if-missing]
"""
import argparse
import datetime
import json
import os
import secrets
import string
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# Printable ASCII without blanks and quotes, so values survive shells and JSON unchanged.
ALPHABET = string.ascii_letters + string.digits + "!#$%&()*+,-./:;<=>?@[]^_{|}~"
# A value's first character is a letter or a digit: a value that began with
# "-" or "+" (an option to most tools), "/" (an option or a path) or "@" (a
# file of arguments) would be taken for something else where a command line
# carries it, as `unzip -P <archive password>` does.
FIRST = string.ascii_letters + string.digits


def random_text(n):
    return secrets.choice(FIRST) + "".join(secrets.choice(ALPHABET) for _ in range(n - 1))


def make_ca(bits):
    key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    # PrintableString, as in the delivered authority: the client certificate's
    # subject then equals its issuer byte for byte.
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tavrel", _type=_ASN1Type.PrintableString)])
    not_before = datetime.datetime(2023, 3, 15, 6, 48, 44)
    not_after = datetime.datetime(2123, 3, 15, 6, 48, 44)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(2019)
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=False, encipher_only=False, decipher_only=False),
            critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH,
                                              ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    cert_pem = cert.public_bytes(serialization.Encoding.PEM).decode()
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                serialization.NoEncryption()).decode()
    return cert_pem + key_pem


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--public-ip-url", action="append", default=[])
    p.add_argument("--runtime-download-url", default="https://dotnet.microsoft.com/zh-cn/download/dotnet/6.0")
    p.add_argument("--ca-bits", type=int, default=4096)
    p.add_argument("--if-missing", action="store_true", help="keep an existing file")
    a = p.parse_args()
    if a.if_missing and os.path.exists(a.out):
        return 0
    deployment = {
        "channelKey": random_text(24),
        "channelIv": random_text(16),
        "knockKey": random_text(32),
        "caPem": make_ca(a.ca_bits),
        "aesDefaultIv": random_text(16),
        "publicIpUrls": a.public_ip_url,
        "logArchivePassword": random_text(20),
        "runtimeDownloadUrl": a.runtime_download_url,
    }
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    tmp = a.out + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(deployment, f, indent=2)
        f.write("\n")
    os.chmod(tmp, 0o600)
    os.replace(tmp, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
