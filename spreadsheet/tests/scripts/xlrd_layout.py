#!/usr/bin/python3
"""What a workbook holds as xlrd reads it, one fact a line, for comparing two files.

For each sheet: "sheet<TAB>index<TAB>name"; each cell that is not empty, blank ones included, as
"cell<TAB>row<TAB>col<TAB>kind<TAB>value"; the default column widths; each column width of the
sheet's column records ("width<TAB>col<TAB>width<TAB>hidden"); the frozen pane; each merged range
and each hyperlink (with its tooltip), sorted; the sheet's visibility when it is hidden. Then each
defined name, print titles included ("name<TAB>name<TAB>scope<TAB>hidden<TAB>what it refers to"). Exit status 1 with one line on stderr when xlrd cannot read the file.
"""
import sys

import xlrd

KINDS = {xlrd.XL_CELL_TEXT: "text", xlrd.XL_CELL_NUMBER: "number", xlrd.XL_CELL_DATE: "date",
         xlrd.XL_CELL_BOOLEAN: "bool", xlrd.XL_CELL_ERROR: "error", xlrd.XL_CELL_BLANK: "blank"}


def esc(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\r", "\\r").replace("\n", "\\n")


def value(cell):
    if cell.ctype == xlrd.XL_CELL_TEXT:
        return esc(cell.value)
    if cell.ctype in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE):
        return repr(float(cell.value))
    if cell.ctype == xlrd.XL_CELL_BLANK:
        return ""
    return str(int(cell.value))


def text(v):
    return "" if v is None else esc(str(v))


def refers(n):
    """The evaluated reference or value of a name, or its token kinds where xlrd cannot evaluate it."""
    r = n.result
    if r is None or r.value is None:
        return "?"
    if isinstance(r.value, list):
        return ";".join("%s" % (ref.coords,) for ref in r.value)
    return esc(repr(r.value))


def main():
    if len(sys.argv) > 2:
        for path in sys.argv[1:]:
            sys.stdout.write("file\t%s\n" % path)
            try:
                sys.stdout.write(layout(path))
            except Exception as e:  # noqa: BLE001 - any failure is "cannot read"
                sys.stdout.write("error\t%s\n" % str(e).replace("\n", " "))
        return 0
    path = sys.argv[1]
    try:
        sys.stdout.write(layout(path))
    except Exception as e:  # noqa: BLE001 - any failure is "cannot read"
        sys.stderr.write("xlrd: %s: %s\n" % (path, str(e).replace("\n", " ")))
        return 1
    return 0


def layout(path):
    book = xlrd.open_workbook(path, formatting_info=True, logfile=open("/dev/null", "w"))
    out = []
    for i, sh in enumerate(book.sheets()):
        out.append("sheet\t%d\t%s" % (i, esc(sh.name)))
        if sh.visibility:
            out.append("visibility\t%d" % sh.visibility)
        for r in range(sh.nrows):
            for c in range(sh.row_len(r)):
                cell = sh.cell(r, c)
                if cell.ctype == xlrd.XL_CELL_EMPTY:
                    continue
                out.append("cell\t%d\t%d\t%s\t%s" % (r, c, KINDS[cell.ctype], value(cell)))
        out.append("defaultwidth\t%s\t%s" % (8 if sh.defcolwidth is None else sh.defcolwidth, sh.standardwidth))
        for c in sorted(sh.colinfo_map):
            ci = sh.colinfo_map[c]
            out.append("width\t%d\t%d\t%d" % (c, ci.width, ci.hidden))
        if sh.panes_are_frozen:
            out.append("frozen\t%d\t%d" % (sh.horz_split_pos, sh.vert_split_pos))
        for m in sorted(sh.merged_cells):
            out.append("merged\t%d\t%d\t%d\t%d" % tuple(m))
        links = []
        for h in sh.hyperlink_list:
            links.append("link\t%d\t%d\t%d\t%d\t%s\t%s\t%s\t%s\t%s" % (
                h.frowx, h.lrowx, h.fcolx, h.lcolx, h.type, text(h.url_or_path), text(h.textmark),
                text(h.desc), text(h.quicktip)))
        out.extend(sorted(links))
    for n in book.name_obj_list:
        out.append("name\t%s\t%d\t%d\t%s" % (esc(n.name), n.scope, n.hidden, refers(n)))
    return "".join(line + "\n" for line in out)


if __name__ == "__main__":
    sys.exit(main())
