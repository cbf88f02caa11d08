// xlscopy IN OUT [VERSION]: reads a workbook and writes it again, as BIFF8 (8, the default),
// BIFF5 (5) or the first sheet as BIFF4 (4). A file that cannot be read or written: one line on
// stderr, status 1.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "XLSBook.h"

using namespace kw::xls;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: xlscopy IN OUT [8|5|4]\n");
    return 2;
  }
  int v = argc > 3 ? std::atoi(argv[3]) : 8;
  try {
    TXLSBook book;
    book.Filename = argv[1];
    book.Read();
    book.SetVersion(v == 4 ? xvExcel40 : v == 5 ? xvExcel50 : xvExcel97);
    book.Filename = argv[2];
    book.Write();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xlscopy: %s\n", e.what());
    return 1;
  }
  return 0;
}
