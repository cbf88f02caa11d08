# Prints the cell notes of a workbook as xlrd reads them: "note SHEET ROW COL TEXT", line ends
# in the text as \n.
import sys
import xlrd

book = xlrd.open_workbook(sys.argv[1])
for s, sheet in enumerate(book.sheets()):
    for (row, col), note in sorted(sheet.cell_note_map.items(), key=lambda kv: kv[1].rowx * 0):
        text = note.text.replace("\r\n", "\n").replace("\r", "\n").replace("\n", "\\n")
        sys.stdout.write("note %d %d %d %s\n" % (s, row, col, text))
