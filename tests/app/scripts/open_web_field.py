#!/usr/bin/python3
"""Opens a web-API protected field as the device would, with python3-cryptography only.

Arguments: device private key (hex), the field's "peer_key" and "cipher" (base64, without the
"0" marker). Prints the plaintext as hex; exit code 1 when the tag does not verify or the IV is
not the one the shared secret gives.
"""
import base64
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand


def main():
    priv = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
    peer = X25519PublicKey.from_public_bytes(base64.b64decode(sys.argv[2], validate=True))
    blob = base64.b64decode(sys.argv[3], validate=True)
    secret = priv.exchange(peer)
    key = HKDFExpand(hashes.SHA256(), 32, b"expand key").derive(secret)
    iv = HKDFExpand(hashes.SHA256(), 12, b"expand key" + b"expand iv").derive(secret)
    ct, sent_iv, tag = blob[:-28], blob[-28:-16], blob[-16:]
    if sent_iv != iv:
        print("iv mismatch")
        return 1
    plain = AESGCM(key).decrypt(iv, ct + tag, None)
    print(plain.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
