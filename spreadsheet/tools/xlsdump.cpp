// xlsdump FILE: prints each sheet of a workbook as "sheet<TAB>index<TAB>name", then each non-empty
// cell in row-major order as "row<TAB>col<TAB>kind<TAB>value" (kind text, number, bool or error;
// a formula cell as its cached result). A file that cannot be read: one line on stderr, status 1.
// xlsdump -f FILE: besides, a formula cell's line ends with "<TAB>=formula", the workbook's names
// come first as "name<TAB>name<TAB>=definition" (built-in names as "\x07" and the like), and each
// sheet's data validations follow its cells as "validation<TAB>type<TAB>areas<TAB>=expression1
// <TAB>=expression2<TAB>input title<TAB>input text<TAB>error title<TAB>error text".
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "XLSBook.h"
#include "XLSFormulas.h"

using namespace kw::xls;

namespace {

// Keeps tabs and line ends inside a value from being taken for field or line separators. The
// backslash is doubled too, so the result can be reversed: a real tab becomes \t, while a
// backslash followed by t becomes \\t.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Shortest text that reads back as the same double; integral values below 1e16 without a
// decimal point; otherwise fixed notation for exponents -4..15 and e+XX/e-XX beyond.
std::string Number(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The bound also keeps the cast well inside the range of long long. 7.0 gives 7, and negative
  // zero gives 0.
  if (v == std::floor(v) && std::fabs(v) < 1e16) return std::to_string(static_cast<long long>(v));
  char buf[64];
  // Without a precision argument, to_chars picks the fewest digits that read back exactly; the
  // scientific form lets digits and exponent be cut apart below.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // d.ddde[+-]xx
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // Drops the point: 2.5e+00 gives digits 25 and exponent 0. With a single digit, as in 5e-07, the
  // e is at position 1 and there is no point to skip.
  std::string digits = sci.substr(0, 1) + (e > 1 ? sci.substr(2, e - 2) : "");
  std::string out = neg ? "-" : "";
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      // 1.25e-03 has exponent -3, so two zeros go before 125, giving 0.00125.
      out += "0." + std::string(size_t(-exp - 1), '0') + digits;
    } else if (size_t(exp) + 1 >= digits.size()) {
      out += digits + std::string(size_t(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      // 1.2325e+02 has exponent 2, so three digits go before the point, giving 123.25.
      out += digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ex[16];
    std::snprintf(ex, sizeof ex, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += ex;
  }
  return out;
}

std::string FormulaNames(TXLSFormulas& f) {
  std::string out;
  for (int i = 0; i < f.Names.AreaNames.Count(); ++i) {
    const TAreaName& n = f.Names.AreaNames.Items(i);
    std::string name;
    for (char c : n.AreaName()) {
      // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
      // taken for control characters, breaking up UTF-8 names.
      if (uint8_t(c) < 0x20) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(uint8_t(c)));
        name += hex;
      } else {
        name += c;
      }
    }
    out += "name\t" + Escape(name) + "\t=" + Escape(n.NameDef()) + "\n";
  }
  return out;
}

// Each validation becomes one line with a fixed number of fields, empty ones included, so readers
// can go by position. Areas are joined by commas, and a single cell is still written as both
// corners.
std::string FormulaValidations(TDataValidations& vs) {
  static const char* kTypes[] = {"any", "integer", "number", "list", "date", "time", "textlength", "custom"};
  std::string out;
  for (int i = 0; i < vs.Count(); ++i) {
    const TDataValidation& v = vs.Items(i);
    std::string areas;
    for (const TArea& a : v.Areas) {
      if (!areas.empty()) areas += ",";
      areas += CellRefText(a.Col1, a.Row1, false, false) + ":" + CellRefText(a.Col2, a.Row2, false, false);
    }
    // The mask keeps the index within the eight names of the table.
    out += "validation\t" + std::string(kTypes[v.ValidationType & 7]) + "\t" + areas + "\t=" +
           Escape(v.Expression1()) + "\t=" + Escape(v.Expression2()) + "\t" + Escape(v.InputTitle) +
           "\t" + Escape(v.InputMsg) + "\t" + Escape(v.ErrorTitle) + "\t" + Escape(v.ErrorMsg) + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The switch counts only with a file after it; a lone -f is taken as the file name.
  bool formulas = argc == 3 && std::string(argv[1]) == "-f";
  if (argc != 2 && !formulas) {
    std::fprintf(stderr, "usage: xlsdump [-f] FILE\n");
    return 2;
  }
  // From here on argv[1] is the file in both modes, for reading and for the error line.
  if (formulas) argv[1] = argv[2];
  try {
    TXLSBook book;
    TXLSFormulas& support = book.Formulas();
    book.Filename = argv[1];
    {
      // The compound-document library warns on stderr about damaged files; the tool's own
      // error line says what matters.
      int saved = dup(2), null = open("/dev/null", O_WRONLY);
      if (saved >= 0 && null >= 0) dup2(null, 2);
      // The destructor also runs when Read throws, before the handler below is entered, so the
      // tool's own error line reaches the real stderr.
      struct Restore {
        int saved, null;
        ~Restore() {
          if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
          }
          if (null >= 0) close(null);
        }
      } restore{saved, null};
      book.Read();
    }
    // Output is collected and written only at the end, so a failure while reading or formatting
    // leaves stdout empty.
    std::string out;
    if (formulas) out += FormulaNames(support);
    TSST2& sst = book.Sheets().SST();
    for (int i = 0; i < book.Sheets().Count(); ++i) {
      TSheet& s = book.Sheets()[i];
      out += "sheet\t" + std::to_string(i) + "\t" + Escape(s.Name()) + "\n";
      TCellStorage& cells = s.Cells();
      // The cursor belongs to the cell storage, not to this loop, so it is reset before walking
      // the cells until NextCell gives null.
      cells.ResetCursor();
      while (TCell* c = cells.NextCell()) {
        int col, row;
        SplitCellKey(c->Key, col, row);
        std::string kind, value;
        // Each cast relies on CellType naming the cell's concrete class. A plain string cell holds
        // only an index into the shared string table, while a string formula carries its own
        // cached text.
        switch (c->CellType()) {
          case ctInteger: kind = "number"; value = Number(static_cast<TIntegerCell*>(c)->Value); break;
          case ctFloat: kind = "number"; value = Number(static_cast<TFloatCell*>(c)->Value); break;
          case ctNumberFormula: kind = "number"; value = Number(static_cast<TNumberFormulaCell*>(c)->Value); break;
          case ctArrayFormula: kind = "number"; value = Number(static_cast<TArrayFormulaCell*>(c)->Value); break;
          case ctString: kind = "text"; value = sst.GetText(static_cast<TStringCell*>(c)->SSTIndex); break;
          case ctStringFormula: kind = "text"; value = static_cast<TStringFormulaCell*>(c)->Value; break;
          case ctBoolean: kind = "bool"; value = static_cast<TBooleanCell*>(c)->Value ? "TRUE" : "FALSE"; break;
          case ctBooleanFormula:
            kind = "bool";
            value = static_cast<TBooleanFormulaCell*>(c)->Value ? "TRUE" : "FALSE";
            break;
          case ctError: kind = "error"; value = ErrorNames[static_cast<TErrorCell*>(c)->ErrorIndex & 7]; break;
          case ctErrorFormula:
            kind = "error";
            value = ErrorNames[static_cast<TErrorFormulaCell*>(c)->ErrorIndex & 7];
            break;
          // Moves on to the next cell of the while loop, so nothing is printed for this one.
          default: continue;  // blank
        }
        // Empty texts count as empty cells, but with -f a formula whose result is empty is still
        // listed for its formula. The comparison treats all types from ctNumberFormula up as
        // formulas, and the cast to TFormulaCell below depends on that enum order.
        if (kind == "text" && value.empty() && !(formulas && c->CellType() >= ctNumberFormula)) continue;
        out += std::to_string(row) + "\t" + std::to_string(col) + "\t" + kind + "\t" + Escape(value);
        if (formulas && c->CellType() >= ctNumberFormula)
          out += "\t=" + Escape(support.FormulaText(*static_cast<TFormulaCell*>(c), col, row));
        out += "\n";
      }
      // Validations are looked up by sheet index, and the check covers workbooks where fewer
      // sheets have an entry.
      if (formulas && i < support.ValidationSheets()) out += FormulaValidations(support.Validations(i));
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  } catch (const std::exception& e) {
    // Line breaks in the message become spaces to keep the promised single line.
    std::string msg = e.what();
    for (char& ch : msg)
      if (ch == '\r' || ch == '\n') ch = ' ';
    std::fprintf(stderr, "xlsdump: %s: %s\n", argv[1], msg.c_str());
    return 1;
  }
}
