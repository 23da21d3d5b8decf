#!/usr/bin/python3
"""Reads an .xlsx file with openpyxl and prints what a reader sees as one JSON object:
the sheet names, the size, every row's values (numbers stay numbers), the widths of columns
A to L and whether every written cell is centred both ways."""
import json
import sys

import openpyxl
from openpyxl.utils import get_column_letter

book = openpyxl.load_workbook(sys.argv[1])
sheet = book.worksheets[0]
rows = []
centred = True
for row in sheet.iter_rows():
    values = []
    for cell in row:
        values.append(cell.value)
        if cell.value is not None and (cell.alignment.horizontal != "center"
                                       or cell.alignment.vertical != "center"):
            centred = False
    rows.append(values)
widths = [sheet.column_dimensions[get_column_letter(c)].width for c in range(1, 13)]
print(json.dumps({"sheets": book.sheetnames, "max_row": sheet.max_row, "max_column": sheet.max_column,
                  "rows": rows, "widths": widths, "centred": centred}))
