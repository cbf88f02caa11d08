/*
 * Reads a club's member or guest file into a new address workbook. ReadKwsFile finds the folder,
 * from the settings or by asking, opens the data set and passes it to ReadKwsRecords, which walks
 * the records and has a row writer add each person with a valid address. The writer's position is
 * kept in the data module's ImportRow and ImportCol, so cells have to be written in column order.
 * Leaving ReadKwsFile closes the data set again.
 */
#include "QmKwsImport.h"

#include <filesystem>

#include "KwAdo.h"
#include "KwComm.h"
#include "KwLogr.h"
#include "KwPrompt.h"
#include "KwUtil.h"
#include "QmData.h"
#include "QmUtil.h"

namespace fs = std::filesystem;

namespace {

using kw::SameText;
using kw::Trim;

// The entry of folder named name without regard to case (the exact name first); empty when none.
std::string FindNoCase(const std::string& folder, const std::string& name) {
  // The error code keeps an unreadable folder from throwing; it ends the search and gives an empty
  // result.
  std::error_code ec;
  if (fs::is_regular_file(fs::path(folder) / name, ec)) return (fs::path(folder) / name).string();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (SameText(it->path().filename().string(), name) && it->is_regular_file(ec)) return it->path().string();
  return {};
}

// Writes the rows of one import; the counters are the data module's.
class TKwsRowWriter {
 public:
  TKwsRowWriter(TfQmData& data, TKwDataSet& ds, kw::xls::TXLSBook& book) : data_(data), ds_(ds), book_(book) {}

  // The field's text; a secret field is never read out.
  std::string Field(const char* name) {
    TKwField* f = ds_.FieldByName(name);
    // A missing field ends the whole import instead of leaving its column blank.
    if (!f) throw EQmAssertion(std::string("QmData.Read-KwsFile: no field ") + name + " in File=" + ds_.GetFileName());
    if (f->IsSecret()) return {};
    return f->AsString();
  }

  // Moves one column on and then writes, so the first cell of a row lands in column 1. varIndex
  // only picks the heading, which is written to row 0 along with the first person; each later row
  // has to make the same calls in the same order to stay under those headings.
  void SetKwsCell(int varIndex, const std::string& value) {
    ++data_.ImportCol;
    kw::xls::TSheet& sheet = book_.Sheets().Items(0);
    if (data_.ImportRow == 1) sheet.SetAsString(data_.ImportCol, 0, VarList.VarName(varIndex));
    sheet.SetAsString(data_.ImportCol, data_.ImportRow, ImportCellText(value));
  }

  void BuildKwsRow(const std::string& addr, int contactType) {
    ++data_.ImportRow;
    data_.ImportCol = 0;
    // The two types differ in width: a member row has 23 cells and a guest row 17, so Comment1
    // lands in column 23 or 17. One workbook therefore takes one contact type.
    const bool member = contactType == KwsMembers;
    SetKwsCell(1, addr);
    SetKwsCell(6, Field("LastName"));
    SetKwsCell(4, Trim(Field("FirstName")));
    SetKwsCell(5, Trim(Field("Middle")));
    SetKwsCell(11, Field("Address1"));
    // With both parts empty the joining blank is trimmed away by ImportCellText.
    SetKwsCell(12, Trim(Field("Address2")) + " " + Field("Address3"));
    SetKwsCell(13, Field("City"));
    SetKwsCell(14, Field("State"));
    SetKwsCell(15, Field("ZipCode"));
    SetKwsCell(24, kw::NormalizePhoneDigits(Field("Business")));
    SetKwsCell(16, kw::NormalizePhoneDigits(Field("HomePhone")));
    SetKwsCell(9, Field("Birthday"));
    SetKwsCell(10, Field("Spouse"));
    if (member) {
      SetKwsCell(34, "Member");
      SetKwsCell(33, Field("IDNumber"));
      SetKwsCell(27, Field("MemberClass"));
      SetKwsCell(28, Field("ClassPlay"));
      SetKwsCell(29, Field("InGroup1"));
      SetKwsCell(30, Field("InGroup2"));
      SetKwsCell(31, Field("InGroup3"));
      SetKwsCell(32, Field("InGroup4"));
      SetKwsCell(8, KwsGender(Field("MaleFemale")));
    } else {
      SetKwsCell(34, "Guest");
      SetKwsCell(33, KwsGuestId(Field("Number")));
      SetKwsCell(8, KwsGender(Field("Gender")));
    }
    SetKwsCell(38, Field("Comment1"));
  }

 private:
  TfQmData& data_;
  TKwDataSet& ds_;
  kw::xls::TXLSBook& book_;
};

}  // namespace

std::string KwsGender(const std::string& text) {
  const std::string u = UpperText(text);
  if (!u.empty() && u[0] == 'M') return "Male";
  if (u == "F") return "Female";
  return u;
}

std::string ImportCellText(const std::string& text) {
  std::string v = Trim(text);
  // Tested after trimming: " . " becomes empty, while "A." stays.
  if (v.size() == 1 && std::string_view("\"&',./[\\]").find(v[0]) != std::string_view::npos) return {};
  return v;
}

std::string KwsGuestId(const std::string& number) {
  return !number.empty() && number[0] == '*' ? number.substr(1) : number;
}

std::unique_ptr<kw::xls::TXLSBook> ReadKwsRecords(TfQmData& data, TKwDataSet& ds, int contactType) {
  auto book = std::make_unique<kw::xls::TXLSBook>();
  TKwsRowWriter writer(data, ds, *book);
  // Has to start at 0, because row 1 is the one that brings the headings.
  data.ImportRow = 0;
  // read counts every record delivered, with or without a valid address, as the damage check below
  // needs.
  int skipped = 0, read = 0;
  const int32_t indexed = ds.GetRecordCount();
  for (; !ds.Eof(); ds.Next()) {
    ++read;
    const std::string addr = writer.Field("EMail1");
    if (kw::IsValidEmail(addr))
      writer.BuildKwsRow(addr, contactType);
    else
      ++skipped;
  }
  // The engine steps over records it cannot read: fewer records than the index names means a
  // damaged file, and a part of its people is no import.
  if (read < indexed)
    throw std::runtime_error("The club file " + ds.GetFileName() + " is damaged: " +
                             std::to_string(indexed - read) + " of its " + std::to_string(indexed) +
                             " records cannot be read. Nothing was imported.");
  kw::Log("QmData.Read-KwsFile", "Rows=" + std::to_string(data.ImportRow) + " Skipped=" + std::to_string(skipped));
  if (IsXlsEmpty(book.get())) return nullptr;
  book->Sheets().Items(0).FixedRows = 1;
  return book;
}

std::string TfQmData::SelectKwsFolder(const std::string& defaultName) {
  const std::string file = AskKwsFile ? AskKwsFile(defaultName) : std::string();
  if (file.empty()) return {};
  const fs::path p(file);
  const std::string base = p.filename().string();
  // Picking any other file counts as no choice.
  if (!SameText(base, "Member.DAT") && !SameText(base, "Guest.DAT")) return {};
  std::string folder = p.parent_path().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::unique_ptr<kw::xls::TXLSBook> TfQmData::ReadKwsFile(int contactType) {
  const char* tag = "QmData.Read-KwsFile";
  kw::LogEnter(tag, "ContactType=" + std::to_string(contactType));
  struct Exit {
    const char* tag;
    ~Exit() { kw::LogExit(tag); }
  } exitLog{tag};
  TKwDataSet& ds = KwsDataSet(contactType);
  std::string folder = kw::Usr ? kw::Usr->GetKwsFolder() : std::string();
  std::error_code ec;
  if (Trim(folder).empty() || !fs::is_directory(folder, ec)) {
    folder = SelectKwsFolder(contactType == KwsMembers ? "Member" : contactType == KwsGuests ? "Guest" : "");
    if (!folder.empty()) {
      // Kept in the settings, so the next import finds the folder without asking.
      if (kw::Usr) kw::Usr->SetKwsFolder(folder);
    } else {
      kw::ShowMessage("Cannot find the KWS folder");
    }
  }
  if (folder.empty() || !fs::is_directory(folder, ec)) return nullptr;
  const std::string name = contactType == KwsMembers ? "Member.DAT" : "Guest.DAT";
  const std::string file = FindNoCase(folder, name);
  if (file.empty()) {
    kw::ShowMessage(std::string(tag) + ": Cannot find File=" + folder + "/" + name);
    return nullptr;
  }
  kw::Log(tag, "Open KwsFile=" + file);
  // Set up before the open, so the data set is closed also when OpenKwsFile throws. A failing
  // Close is swallowed, since an exception leaving a destructor would end the program.
  struct CloseOnExit {
    TKwDataSet& ds;
    ~CloseOnExit() {
      try {
        ds.Close();
      } catch (...) {
      }
    }
  } closer{ds};
  // Opened as the data module opens the club files: read-only, never created.
  OpenKwsFile(contactType, fs::path(file).parent_path().string());
  // The workbook is built before closer runs, so the records are read while the data set is still
  // open.
  return ReadKwsRecords(*this, ds, contactType);
}
