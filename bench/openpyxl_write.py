#!/usr/bin/python3
"""Writes the export benchmark's rows with openpyxl (same columns, widths and centring) and
prints the seconds the writing took."""
import sys
import time

import openpyxl
from openpyxl.styles import Alignment
from openpyxl.utils import get_column_letter

count, path = int(sys.argv[1]), sys.argv[2]
start = time.monotonic()
book = openpyxl.Workbook()
sheet = book.active
for c, w in enumerate([15, 15, 15, 15, 30, 20, 30, 15, 15, 25, 15, 30], start=1):
    sheet.column_dimensions[get_column_letter(c)].width = w
centre = Alignment(horizontal="center", vertical="center")
header = ["IP Address", "Media Port", "Web Port", "Channels", "Device Name", "Device Type",
          "Software Version", "Subnet Mask", "Gateway", "MAC Address", "Network Mode", "P2P ID"]
sheet.append(header)
for i in range(count):
    sheet.append([f"10.{i // 65536}.{(i // 256) % 256}.{i % 256}", 9000 + i % 100, 80, 1 + i % 16,
                  f"cam-{i}", "IPC-X", "V1.2.3", "255.255.0.0", "10.0.0.1",
                  f"00:11:22:{i // 65536:02x}:{(i // 256) % 256:02x}:{i % 256:02x}",
                  "Static" if i % 2 == 0 else "DHCP", f"P2P{i}"])
for row in sheet.iter_rows():
    for cell in row:
        cell.alignment = centre
book.save(path)
print(f"{time.monotonic() - start:.3f}")
