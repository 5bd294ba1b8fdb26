#!/usr/bin/python3
"""Reads a certificate made by the package and prints its facts, one
"name=value" a line, as an independent X.509 library sees them; the C++ test
compares them with what it expects.

Usage: check_cert.py CA_PEM CERT_PEM KEY_PEM
"""
import calendar
import hashlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID


def main():
    ca = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
    cert_pem = open(sys.argv[2], "rb").read()
    key_pem = open(sys.argv[3], "rb").read()
    cert = x509.load_pem_x509_certificate(cert_pem)
    key = serialization.load_pem_private_key(key_pem, password=None)
    out = {}

    # Signature by the authority's key over the to-be-signed part.
    try:
        ca.public_key().verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
                               cert.signature_hash_algorithm)
        out["signature"] = "valid"
    except Exception as e:  # noqa: BLE001
        out["signature"] = "invalid " + repr(e)
    out["signature_algorithm"] = cert.signature_algorithm_oid._name
    out["version"] = cert.version.name
    out["serial"] = str(cert.serial_number)
    out["serial_bits_ok"] = str(0 <= cert.serial_number < 2**128)
    out["issuer_equals_ca_subject"] = str(cert.issuer.public_bytes() == ca.subject.public_bytes())
    out["subject_der"] = cert.subject.public_bytes().hex()
    out["not_before"] = str(calendar.timegm(cert.not_valid_before.utctimetuple()))
    out["not_after"] = cert.not_valid_after.strftime("%Y-%m-%dT%H:%M:%S")
    pub = cert.public_key()
    out["key_bits"] = str(pub.key_size)
    out["key_exponent"] = str(pub.public_numbers().e)
    out["key_matches_cert"] = str(key.public_key().public_numbers() == pub.public_numbers())
    # The key text must be PKCS #1 and standard PEM: re-encoding gives the same bytes.
    out["key_pem_is_pkcs1"] = str(key.private_bytes(serialization.Encoding.PEM,
                                                    serialization.PrivateFormat.TraditionalOpenSSL,
                                                    serialization.NoEncryption()) == key_pem)
    out["cert_pem_is_standard"] = str(cert.public_bytes(serialization.Encoding.PEM) == cert_pem)

    exts = cert.extensions
    out["extensions"] = ",".join(e.oid._name for e in exts)
    ku = exts.get_extension_for_oid(ExtensionOID.KEY_USAGE)
    v = ku.value
    out["key_usage"] = "critical=%s ds=%s ke=%s de=%s ka=%s cc=%s certsign=%s crlsign=%s" % (
        ku.critical, v.digital_signature, v.key_encipherment, v.data_encipherment, v.key_agreement,
        v.content_commitment, v.key_cert_sign, v.crl_sign)
    eku = exts.get_extension_for_oid(ExtensionOID.EXTENDED_KEY_USAGE)
    out["ext_key_usage"] = ",".join(o._name for o in eku.value) + " critical=%s" % eku.critical
    ski = exts.get_extension_for_oid(ExtensionOID.SUBJECT_KEY_IDENTIFIER).value.digest
    pkcs1 = pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    out["ski_is_sha1_of_pkcs1"] = str(ski == hashlib.sha1(pkcs1).digest())
    try:
        aki = exts.get_extension_for_oid(ExtensionOID.AUTHORITY_KEY_IDENTIFIER).value
        ca_ski = ca.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_KEY_IDENTIFIER).value.digest
        out["aki"] = "ca-ski" if aki.key_identifier == ca_ski else "other"
    except x509.ExtensionNotFound:
        out["aki"] = "none"
    try:
        san = exts.get_extension_for_oid(ExtensionOID.SUBJECT_ALTERNATIVE_NAME).value
        out["san"] = ",".join(
            ("DNS:" + n.value) if isinstance(n, x509.DNSName) else ("IP:" + str(n.value)) for n in san)
    except x509.ExtensionNotFound:
        out["san"] = ""
    for k, val in out.items():
        print("%s=%s" % (k, val))


if __name__ == "__main__":
    main()
