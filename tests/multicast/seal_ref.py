#!/usr/bin/python3
# Independent reference of the sealing scheme with python3-cryptography.
#   seal_ref.py seal PRIV_HEX PEER_PUB_HEX PLAIN_HEX  -> blob hex
#   seal_ref.py open PRIV_HEX PEER_PUB_HEX BLOB_HEX   -> plain hex, or exit 1
#   seal_ref.py pub PRIV_HEX                          -> public key hex
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
from cryptography.hazmat.primitives import serialization


def secret(priv, peer):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(peer))


def expand(prk, info, n):
    return HKDFExpand(hashes.SHA256(), n, info).derive(prk)


def main():
    op = sys.argv[1]
    priv = bytes.fromhex(sys.argv[2])
    if op == "pub":
        pub = X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        print(pub.hex())
        return 0
    peer = bytes.fromhex(sys.argv[3])
    data = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else b""
    s = secret(priv, peer)
    key = expand(s, b"expand key", 32)
    if op == "seal":
        iv = expand(s, b"expand keyexpand iv", 12)
        ct = AESGCM(key).encrypt(iv, data, None)  # ciphertext || tag
        print((b"\xb0" + ct[:-16] + iv + ct[-16:]).hex())
        return 0
    if op == "open":
        if len(data) < 29:
            return 1
        n = len(data) - 29
        ct, iv, tag = data[1:1 + n], data[1 + n:13 + n], data[13 + n:]
        try:
            print(AESGCM(key).decrypt(iv, ct + tag, None).hex())
        except Exception:
            return 1
        return 0
    return 2


sys.exit(main())
