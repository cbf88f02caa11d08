#!/usr/bin/python3
"""Writes a mail-list workbook with xlwt: a header row of 47 variable names and ROWS address rows
of typical text (about half the texts unique). Usage: make_mail_list.py OUT.xls ROWS"""
import sys

import xlwt

FIRST = ["Anna", "Bernd", "Clara", "David", "Eva", "Frank", "Greta", "Hans", "Ines", "Jonas",
         "Katrin", "Lukas", "Maria", "Nils", "Olga", "Paul"]
CITY = ["Berlin", "Hamburg", "M\u00fcnchen", "K\u00f6ln", "Bremen", "Dresden", "Leipzig", "Bonn",
        "Kiel", "Ulm", "Trier", "Jena"]


def text(row, col):
    h = ((row * 47 + col) * 2654435761) & 0xFFFFFFFF
    h ^= h >> 15
    if (h >> 7) & 1:
        k = col % 4
        if k == 0:
            return "member%d.%d@club.test" % (row, col)
        if k == 1:
            return "+49 30 %d" % (1000000 + row * 47 + col)
        if k == 2:
            return "Hauptstra\u00dfe %d, %d/%d" % (row % 300 + 1, 10000 + row, col)
        return "%d-%d-%d" % (row, col, h % 9973)
    if col % 3 == 0:
        return FIRST[h % 16]
    if col % 3 == 1:
        return CITY[h % 12]
    return "Class %d" % (h % 200)


def main():
    out, rows = sys.argv[1], int(sys.argv[2])
    book = xlwt.Workbook(encoding="utf-8")
    sheet = book.add_sheet("Mail", cell_overwrite_ok=True)
    for c in range(47):
        sheet.write(0, c, "Var%d" % c)
    for r in range(1, rows):
        row = sheet.row(r)
        for c in range(47):
            row.write(c, text(r, c))
        if r % 1000 == 0:
            sheet.flush_row_data()
    book.save(out)


if __name__ == "__main__":
    main()
