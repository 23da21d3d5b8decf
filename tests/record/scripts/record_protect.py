#!/usr/bin/python3
"""Second implementation of the private record file protection, for the tests.

protect PLAIN PASSWORD SALT_HEX OUT: rebuilds the protected form of a plain private record file
(written without a password) with the given salt, so the test can compare it byte for byte with
the file the library wrote with that password.
"""
import struct
import sys
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def crc(data, start=0):
    # Table CRC-32 without the initial and final inversion, from zlib's inverted form.
    return (~zlib.crc32(data, (~start) & 0xFFFFFFFF)) & 0xFFFFFFFF


def key_material(password, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=40, salt=salt, iterations=10015).derive(password)


def encipher(km, data, value):
    iv = km[32:40] + struct.pack('<Q', value)
    enc = Cipher(algorithms.AES(km[:32]), modes.CBC(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def pad8(n):
    return (n + 7) & ~7


def protect(plain, password, salt, out):
    data = open(plain, 'rb').read()
    assert data[:8] == b'VOXAFile' and data[12:16] == b'Full'
    index_off = struct.unpack_from('<Q', data, 16)[0]
    media = data[40:56]
    km = key_material(password, salt)
    body = bytearray()
    offsets = {}
    pos = 56
    chain = 0
    new_pos = 56
    while pos < index_off:
        head = bytearray(data[pos:pos + 40])
        n = struct.unpack_from('<I', head, 12)[0]
        payload = bytearray(data[pos + 40:pos + 40 + n])
        ftype = chr(head[4])
        time = struct.unpack_from('<Q', head, 16)[0]
        offsets[pos] = new_pos
        if ftype in 'AI':
            cks = crc(bytes(payload)) & 0xFFFF
            if ftype == 'I':
                chain = 0
            if ftype == 'I' and n >= 256:
                off, size = 0, 256
            else:
                off, size = n % 16, n - n % 16
            payload[off:off + size] = encipher(km, bytes(payload[off:off + size]), time)
        elif ftype in 'PV':
            cks = crc(bytes(payload), chain) & 0xFFFF
            chain = cks
        else:
            cks = 0
        head[0:4] = b'WZFe'
        struct.pack_into('<I', head, 12, n + 11)
        rec = bytes(head) + bytes(payload) + b'WZFt' + struct.pack('<IBH', 11, 1, cks)
        rec += b'\0' * (pad8(len(rec)) - len(rec))
        body += rec
        new_pos += len(rec)
        pos += 40 + pad8(n)
    ihead = data[index_off:index_off + 16]
    count = struct.unpack_from('<I', ihead, 12)[0] // 16
    items = bytearray()
    for i in range(count):
        t, off = struct.unpack_from('<QQ', data, index_off + 16 + 16 * i)
        items += struct.pack('<QQ', t, offsets[off])
    rest = data[index_off + 16 + 16 * count:]
    backup = rest[:512] if rest[:8] == b'BackInfo' else b''
    head = bytearray(data[:40])
    struct.pack_into('<Q', head, 16, new_pos)
    head[24:40] = salt
    check = crc(bytes(head) + media + ihead + bytes(items) + backup)
    tail_plain = (b'Crypto2\0' if backup else b'Crypto1\0') + struct.pack('<Q', check)
    tail = encipher(km, tail_plain, struct.unpack('<Q', salt[:8])[0])
    with open(out, 'wb') as f:
        f.write(bytes(head) + media + bytes(body) + ihead + bytes(items) + backup + tail)


if __name__ == '__main__':
    if sys.argv[1] == 'protect':
        protect(sys.argv[2], sys.argv[3].encode(), bytes.fromhex(sys.argv[4]), sys.argv[5])
    else:
        sys.exit('unknown command')
