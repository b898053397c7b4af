#!/usr/bin/python3
"""Hostile reader inputs of a given size, each a few bytes repeated, as one upload could carry.

    bench/reader_bench_inputs.py <folder> <bytes>

Writes into <folder>:
  nested.xml        an invoice XML whose note nests <a> as deep as the size allows
  wide_nested.xml   an invoice XML with <b/> side by side 200 levels down
  scripts.xls       an HTML page under an ".xls" name: a table with <script></script> repeated in it
  positions.xls     an XLS whose sheet positions all point into one long run of CONTINUE records
  empty_strings.xls an XLS whose shared strings are all empty (three bytes each)
  padded.csv        a CSV whose first line is 10,000 fields wide, then one-field lines
The XML files are held at 16 MiB at most, the attachment bound of the invoice reader.
"""
import os
import struct
import sys

SECTOR = 512
END, FAT, DIFAT, FREE = 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC, 0xFFFFFFFF


def record(kind, data=b""):
    return struct.pack("<HH", kind, len(data)) + data


def bof(kind):
    return record(0x0809, struct.pack("<HH", 0x0600, kind) + bytes(12))


def eof():
    return record(0x000A)


def number(row, col, value):
    return record(0x0203, struct.pack("<HHHd", row, col, 0, value))


def compound_file(stream):
    """A version-3 compound file holding `stream` as "Workbook", with a chain-table index in
    extra sectors when the header's 109 entries do not reach."""
    size = len(stream)
    stream = stream + bytes(-len(stream) % SECTOR)
    if len(stream) < 4096:
        stream += bytes(4096 - len(stream))
    n = len(stream) // SECTOR
    fat_n, difat_n = 1, 0
    while True:
        difat_need = max(0, -(-(fat_n - 109) // 127))
        fat_need = -(-(n + fat_n + difat_need + 1) // 128)
        if fat_need == fat_n and difat_need == difat_n:
            break
        fat_n, difat_n = fat_need, difat_need
    fat_at, difat_at, dir_at = n, n + fat_n, n + fat_n + difat_n
    table = [i + 1 for i in range(n - 1)] + [END] + [FAT] * fat_n + [DIFAT] * difat_n + [END]
    table += [FREE] * (fat_n * 128 - len(table))
    fat = struct.pack("<%dI" % len(table), *table)
    fat_sectors = list(range(fat_at, fat_at + fat_n))
    difat = b""
    rest = fat_sectors[109:]
    for k in range(difat_n):
        part = rest[k * 127:(k + 1) * 127]
        part += [FREE] * (127 - len(part))
        difat += struct.pack("<127I", *part) + struct.pack("<I", difat_at + k + 1 if k + 1 < difat_n else END)
    head = bytes.fromhex("D0CF11E0A1B11AE1") + bytes(16)
    head += struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + bytes(6)
    head += struct.pack("<IIIIIIIII", 0, fat_n, dir_at, 0, 4096, END, 0, difat_at if difat_n else END, difat_n)
    first = fat_sectors[:109] + [FREE] * (109 - min(109, fat_n))
    head += struct.pack("<109I", *first)

    def entry(name, kind, child, start, length):
        raw = name.encode("utf-16-le")
        e = raw + bytes(64 - len(raw))
        e += struct.pack("<HBB", len(raw) + 2 if name else 0, kind, 1)
        e += struct.pack("<III", FREE, FREE, child) + bytes(36) + struct.pack("<III", start, length, 0)
        return e

    directory = entry("Root Entry", 5, 1, END, 0) + entry("Workbook", 2, FREE, 0, size)
    directory += entry("", 0, FREE, FREE, 0) * 2
    return head + stream + fat + difat + directory


def invoice(note):
    return (b'<rsm:CrossIndustryInvoice xmlns:rsm="urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100" '
            b'xmlns:ram="urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100">'
            b"<rsm:ExchangedDocument><ram:ID>F-1</ram:ID><ram:IncludedNote>" + note +
            b"</ram:IncludedNote></rsm:ExchangedDocument></rsm:CrossIndustryInvoice>")


def main():
    folder, size = sys.argv[1], int(sys.argv[2])
    os.makedirs(folder, exist_ok=True)
    xml = min(size, 16 << 20) - 400
    files = {}
    files["nested.xml"] = invoice(b"<a>" * (xml // 7) + b"</a>" * (xml // 7))
    files["wide_nested.xml"] = invoice(b"<a>" * 200 + b"<b/>" * ((xml - 1400) // 4) + b"</a>" * 200)
    # The table opens first: a page is taken for HTML by a table in its first 16 MiB.
    files["scripts.xls"] = (b"<html><body><table><tr><td>Fecha</td><td>Importe</td></tr>" +
                            b"<script></script>" * ((size - 200) // 17) +
                            b"<tr><td>05/03/2024</td><td>-1,00</td></tr></table>")

    # Globals: positions, then a record and its run of CONTINUE records that the positions point
    # into, then the sheet. Half the stream each, less the compound file's tables.
    stream_bytes = size * 99 // 100 - 4096
    positions = stream_bytes // 2 // 13
    globals_ = bof(0x0005)
    run_start = len(globals_) + positions * 13 + 4
    globals_ += b"".join(record(0x0085, struct.pack("<IBBBB", run_start + 4 * k, 0, 0, 1, 0) + b"S")
                         for k in range(positions))
    run = (stream_bytes - len(globals_) - 100) // 4
    globals_ += record(0x00E2) + record(0x003C) * run + eof()
    files["positions.xls"] = compound_file(globals_ + bof(0x0010) + number(0, 0, 7) + eof())

    count = (stream_bytes - 200) // 3
    sst = struct.pack("<II", count, count) + b"\x00\x00\x00" * count
    parts = [sst[:8224]] + [sst[i:i + 8223] for i in range(8224, len(sst), 8223)]
    strings = record(0x00FC, parts[0]) + b"".join(record(0x003C, p) for p in parts[1:])
    files["empty_strings.xls"] = compound_file(bof(0x0005) + strings + eof() + bof(0x0010) + number(0, 0, 7) + eof())

    head = b",".join(b"h%d" % i for i in range(10000)) + b"\n"
    files["padded.csv"] = head + b"1\n" * ((size - len(head)) // 2)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
