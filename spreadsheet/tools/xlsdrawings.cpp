// Lists the notes and pictures of a workbook: "note SHEET ROW COL TEXT" (line ends as \n) and
// "picture INDEX TYPE SIZE"; with a folder as second argument, writes each stored picture's bytes
// there as picture-INDEX.EXT.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "XLSBook.h"

using namespace kw::xls;

// After Read, each sheet gives its notes and then its placements, the workbook's pictures follow,
// and the read log comes last. Lines are printed as they are found, so an exception midway leaves
// the earlier ones on stdout and ends with status 1.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xlsdrawings FILE [FOLDER]\n");
    return 2;
  }
  try {
    TXLSBook book;
    book.PictureOptions = Bit(poInMemory) | Bit(poDeleteTempFiles);
    book.Filename = argv[1];
    book.Read();
    for (int s = 0; s < book.Sheets().Count(); ++s) {
      TSheet& sheet = book.Sheets()[s];
      for (int i = 0; i < sheet.Notes.Count(); ++i) {
        const TNote& n = sheet.Notes[i];
        std::string t;
        // The separator is a backslash and the letter n, put before each line but the first, so a
        // note of two lines a and b stays on one output line as a\nb.
        for (size_t k = 0; k < n.Text().size(); ++k) t += (k ? "\\n" : "") + n.Text()[k];
        std::printf("note %d %d %d %s\n", s, n.CellRow(), n.CellCol(), t.c_str());
      }
      for (int i = 0; i < sheet.SheetPictures.Count(); ++i) {
        const TSheetPicture& p = sheet.SheetPictures[i];
        // A placement without a picture prints -1; otherwise the number matches the StoreIndex in
        // the picture lines below.
        std::printf("placement %d %d %d %d %d %d %s\n", s, p.Col1, p.Row1, p.Col2, p.Row2,
                    p.Picture() ? p.Picture()->StoreIndex : -1, p.Name.c_str());
      }
    }
    // Indexed by PictureType, so the order must follow that enum and a new type needs an entry
    // here: type 5 with StoreIndex 3 is written to picture-3.jpg.
    static const char* ext[] = {"", "", "wmf", "emf", "pict", "jpg", "png", "dib"};
    for (int i = 0; i < book.Pictures.Count(); ++i) {
      const TXLSPicture& p = book.Pictures[i];
      std::printf("picture %d %d %d refs %d\n", p.StoreIndex, int(p.PictureType), p.Size(), p.RefCount);
      if (argc > 2) {
        std::ofstream out(std::string(argv[2]) + "/picture-" + std::to_string(p.StoreIndex) + "." + ext[p.PictureType],
                          std::ios::binary);
        auto b = p.StoredBytes();
        out.write(reinterpret_cast<const char*>(b.data()), long(b.size()));
      }
    }
    for (auto& l : book.ReadLog) std::printf("log %s\n", l.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
