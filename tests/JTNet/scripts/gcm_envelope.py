#!/usr/bin/python3
"""AES-256-GCM envelopes of the private protocol, built and opened with python3-cryptography.

  open KEY WIRE        -> prints the inner message (hex) of the envelope WIRE (hex)
  seal KEY INNER SEQ   -> prints an envelope (hex) carrying INNER (hex) with sequence SEQ
Layout: 16-byte head (type 10003), 272-byte block, ciphertext, 12-byte IV, 16-byte tag; the
additional data are the head and the block."""
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

cmd, key = sys.argv[1], bytes.fromhex(sys.argv[2])
if cmd == "open":
    w = bytes.fromhex(sys.argv[3])
    head, block, rest = w[:16], w[16:288], w[288:]
    assert struct.unpack_from("<H", head, 4)[0] == 10003
    assert struct.unpack_from("<I", block, 0)[0] == 272
    assert block[16:24] == b"KOPRV1  "
    assert struct.unpack_from("<I", block, 8)[0] == len(rest)
    ct, iv, tag = rest[:-28], rest[-28:-16], rest[-16:]
    print(AESGCM(key).decrypt(iv, ct + tag, head + block).hex())
else:
    inner, seq = bytes.fromhex(sys.argv[3]), int(sys.argv[4])
    block = bytearray(272)
    struct.pack_into("<IIII8sI", block, 0, 272, seq, len(inner) + 28, 0, b"KOPRV1  ", 4)
    head = struct.pack("<BBHHHII", 0, 0, 0, 10003, 0, 272 + len(inner) + 28, seq)
    iv = os.urandom(12)
    sealed = AESGCM(key).encrypt(iv, inner, head + bytes(block))
    print((head + bytes(block) + sealed[:-16] + iv + sealed[-16:]).hex())
