#!/usr/bin/python3
"""Reference dump of a workbook through xlrd, in the format of xlsdump.

Prints each sheet as "sheet<TAB>index<TAB>name", then each non-empty cell in row-major order as
"row<TAB>col<TAB>kind<TAB>value". Exit status 1 with one line on stderr when xlrd cannot read the
file.
"""
import sys

import xlrd


def esc(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\r", "\\r").replace("\n", "\\n")


def number(v):
    if v != v:
        return "nan"
    if v in (float("inf"), float("-inf")):
        return "inf" if v > 0 else "-inf"
    if v == int(v) and abs(v) < 1e16:
        return str(int(v))
    return repr(float(v))


ERRORS = {0x00: "#NULL!", 0x07: "#DIV/0!", 0x0F: "#VALUE!", 0x17: "#REF!", 0x1D: "#NAME?",
          0x24: "#NUM!", 0x2A: "#N/A"}


def main():
    path = sys.argv[1]
    try:
        book = xlrd.open_workbook(path, logfile=open("/dev/null", "w"))
    except Exception as e:  # noqa: BLE001 - any failure is "cannot read"
        sys.stderr.write("xlrd: %s: %s\n" % (path, str(e).replace("\n", " ")))
        return 1
    out = []
    for i, sh in enumerate(book.sheets()):
        out.append("sheet\t%d\t%s" % (i, esc(sh.name)))
        for r in range(sh.nrows):
            for c in range(sh.row_len(r)):
                cell = sh.cell(r, c)
                t = cell.ctype
                if t in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                    continue
                if t == xlrd.XL_CELL_TEXT:
                    if cell.value == "":
                        continue
                    out.append("%d\t%d\ttext\t%s" % (r, c, esc(cell.value)))
                elif t in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE):
                    out.append("%d\t%d\tnumber\t%s" % (r, c, number(cell.value)))
                elif t == xlrd.XL_CELL_BOOLEAN:
                    out.append("%d\t%d\tbool\t%s" % (r, c, "TRUE" if cell.value else "FALSE"))
                elif t == xlrd.XL_CELL_ERROR:
                    out.append("%d\t%d\terror\t%s" % (r, c, ERRORS.get(cell.value, "[int] No error value")))
    sys.stdout.buffer.write(("\n".join(out) + ("\n" if out else "")).encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
