#!/usr/bin/python3
"""python3-srp as the server of one SRP-6a exchange (RFC 5054 padding, SHA-1, 1024-bit group).

Arguments: identity password A_hex b_hex. Prints salt, B, S and the protocol's proofs M1 and
M2 (computed here from their definition) as upper-case hexadecimal, one per line."""
import hashlib
import sys

import srp._pysrp as srp

srp.rfc5054_enable()
I, P, A_hex, b_hex = sys.argv[1:5]
salt, vkey = srp.create_salted_verification_key(I, P, hash_alg=srp.SHA1, ng_type=srp.NG_1024)
ver = srp.Verifier(I, salt, vkey, bytes.fromhex(A_hex), hash_alg=srp.SHA1, ng_type=srp.NG_1024,
                   bytes_b=bytes.fromhex(b_hex))
s, B = ver.get_challenge()
N, g = ver.N, ver.g
ver.verify_session(b"")  # derives u and S; the proof format differs from ours
S = ver.S
L = (N.bit_length() + 7) // 8
pad = lambda v: v.to_bytes(L, "big")
mini = lambda v: v.to_bytes((v.bit_length() + 7) // 8, "big")
sha1 = lambda b: hashlib.sha1(b).digest()
hx = bytes(x ^ y for x, y in zip(sha1(mini(N)), sha1(mini(g))))
A = int(A_hex, 16)
M1 = sha1(hx + sha1(I.encode()) + pad(int.from_bytes(s, "big")) + pad(A) + pad(int.from_bytes(B, "big")) + pad(S))
M2 = sha1(pad(A) + pad(int.from_bytes(M1, "big")) + pad(S))
for v in (int.from_bytes(s, "big"), int.from_bytes(B, "big"), S,
          int.from_bytes(M1, "big"), int.from_bytes(M2, "big")):
    h = format(v, "X")
    print(h if len(h) % 2 == 0 else "0" + h)
