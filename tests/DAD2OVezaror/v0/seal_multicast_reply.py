#!/usr/bin/python3
"""Seals a v0 multicast discovery reply as a device would, with python3-cryptography only
(independent of the library's own code). Prints the whole datagram in hex.

  seal_multicast_reply.py ID SALT_HEX INDEX LABEL FORM ENTRY...
  seal_multicast_reply.py serve ID LABEL FORM ENTRY...
    answers every request for ID on 239.255.255.250:9555 (runs until killed)
    FORM: b64 (format byte '0' + base64 text) or raw (0xB0 + bytes); b64-tamper / raw-tamper flip
          one bit of the tag
    ENTRY: IP=proto:port,proto:port   (IP may be empty)
"""
import base64
import hashlib
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(num, payload):  # length-delimited
    return varint(num << 3 | 2) + varint(len(payload)) + payload


def field_varint(num, value):
    return varint(num << 3) + varint(value)


def dec_reply(entries):
    out = b""
    for e in entries:
        ip, _, pairs = e.partition("=")
        dev = field(1, ip.encode()) if ip else b""
        for pair in filter(None, pairs.split(",")):
            name, _, port = pair.rpartition(":")
            pp = (field(1, name.encode()) if name else b"") + (field_varint(2, int(port)) if int(port) else b"")
            dev += field(2, pp)
        out += field(1, dev)
    return out


def seal(dev_id, salt, index, label, form, entries):
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=label.encode()).derive(dev_id.encode())
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, dec_reply(entries), None)  # ciphertext || tag
    ct, tag = sealed[:-16], bytearray(sealed[-16:])
    if form.endswith("-tamper"):
        tag[0] ^= 0x01
        form = form[: -len("-tamper")]
    blob = ct + nonce + bytes(tag)
    payload = b"0" + base64.b64encode(blob) if form == "b64" else b"\xb0" + blob
    msg = field(1, int(index).to_bytes(4, "little")) + field(1, hashlib.sha256(dev_id.encode()).digest())
    msg += field(3, payload)
    return b"\x22\xbb" + msg


def serve(dev_id, label, form, entries):
    import socket
    import struct
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 9555))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("0.0.0.0")))
    want = hashlib.sha256(dev_id.encode()).digest()
    print("ready", flush=True)
    while True:
        data, peer = s.recvfrom(2048)
        # The request's fixed layout: index at 4, salt at 46, digest at 80.
        if len(data) != 112 or data[:2] != b"\x22\xbb" or data[80:112] != want:
            continue
        index = int.from_bytes(data[4:8], "little")
        s.sendto(seal(dev_id, data[46:78], index, label, form, entries), peer)
        print("answered", index, flush=True)


def main():
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
        return
    dev_id, salt_hex, index, label, form = sys.argv[1:6]
    print(seal(dev_id, bytes.fromhex(salt_hex), index, label, form, sys.argv[6:]).hex())


if __name__ == "__main__":
    main()
