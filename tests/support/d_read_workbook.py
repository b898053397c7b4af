#!/usr/bin/python3
"""Prints the first sheet of a workbook as openpyxl reads it, as JSON, for the export tests."""
import datetime
import json
import sys

import openpyxl
from openpyxl.utils import get_column_letter


def colour(c):
    if c is None or c.rgb is None or not isinstance(c.rgb, str):
        return None
    return c.rgb[-6:].upper()


def main(path):
    wb = openpyxl.load_workbook(path)
    ws = wb.worksheets[0]
    rows = []
    for row in ws.iter_rows():
        out = []
        for cell in row:
            value = cell.value
            kind = type(value).__name__
            if isinstance(value, (datetime.date, datetime.datetime)):
                value = value.isoformat()
            out.append({
                "value": value,
                "type": kind,
                "bold": bool(cell.font.b),
                "font_color": colour(cell.font.color),
                "fill_type": cell.fill.fill_type,
                "fill_color": colour(cell.fill.fgColor) if cell.fill.fill_type else None,
                "halign": cell.alignment.horizontal,
                "wrap": bool(cell.alignment.wrap_text),
                "number_format": cell.number_format,
            })
        rows.append(out)
    widths = {}
    for i in range(1, ws.max_column + 1):
        letter = get_column_letter(i)
        dim = ws.column_dimensions.get(letter)
        widths[letter] = dim.width if dim is not None else None
    json.dump({
        "title": ws.title,
        "sheets": len(wb.worksheets),
        "row1_height": ws.row_dimensions[1].height,
        "freeze_panes": ws.freeze_panes,
        "auto_filter": ws.auto_filter.ref,
        "widths": widths,
        "rows": rows,
    }, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
