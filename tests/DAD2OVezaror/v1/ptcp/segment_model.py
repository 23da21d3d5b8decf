#!/usr/bin/python3
# Independent model of the 24-byte pseudo-TCP segment head (big-endian).
# "enc conv seq ack flags wnd tsval tsecr" -> hex of the head
# "dec <hex>" -> "conv seq ack flags wnd tsval tsecr" or "short"
import struct
import sys

for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    if parts[0] == "enc":
        conv, seq, ack, flags, wnd, tsval, tsecr = (int(x) for x in parts[1:8])
        print(struct.pack(">IIIBBHII", conv, seq, ack, 0, flags, wnd, tsval, tsecr).hex())
    elif parts[0] == "dec":
        raw = bytes.fromhex(parts[1]) if len(parts) > 1 else b""
        if len(raw) < 24:
            print("short")
            continue
        conv, seq, ack, _res, flags, wnd, tsval, tsecr = struct.unpack(">IIIBBHII", raw[:24])
        print(conv, seq, ack, flags, wnd, tsval, tsecr)
