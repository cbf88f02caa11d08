#pragma once
// The record of a campaign's sends: the addresses this campaign has already mailed, with the time
// of each sending. The next Send of the campaign leaves these rows out unless the user chooses
// them again, so a member is never mailed twice by accident; a new campaign starts with an empty
// record. The mail-list workbook is shared by every campaign, so the record lives with the
// campaign: a file of its folder whose name ends neither in .HTM nor .XLS (the folder's memo and
// list are found by those endings).
//
// Rules it keeps:
//  - addresses compare without ASCII case;
//  - the file is plain text, one "yyyy/mm/dd hh:mm<TAB>address" a line; lines it cannot read are
//    passed over, so a damaged record loses only those lines;
//  - the file is written atomically and private to the user.
#include <map>
#include <string>

class TCampSends {
 public:
  // The file's name inside a campaign folder.
  static constexpr const char* kFileName = "SentTo.txt";

  void Clear() { sent_.clear(); }
  size_t Count() const { return sent_.size(); }
  bool Has(const std::string& Address) const;
  // Records one sending of Address at When ("yyyy/mm/dd hh:mm").
  void Add(const std::string& Address, const std::string& When);

  // Reads Folder's record; a folder without one gives an empty record.
  void Load(const std::string& Folder);
  // Writes the record into Folder (made, private, when missing); throws std::runtime_error with a
  // plain message when it cannot.
  void Save(const std::string& Folder) const;
  std::string Text() const;

 private:
  std::map<std::string, std::string> sent_;  // folded address -> time of its last sending
};
