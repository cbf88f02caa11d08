#pragma once
// The campaign list: one item per campaign folder of the campaigns folder, in the order the main
// window adds them, and the campaign being edited (the current item). A campaign's subject is its
// folder's name (CampFolderFromSubject); look-ups by subject ignore ASCII case, so two campaigns
// never differ by case only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TCampItem {
  std::string Subj;      // the subject, CampSubjectFromFolder of the folder's name ("" for a new, unsaved campaign)
  std::string LastRun;   // the memo file's date, "hh:mma/p mm/dd/yy"
  std::string Memo;      // the memo file's name without extension
  std::string AddrList;  // the address-list file's name without extension
};

class TCampList {
 public:
  TCampList() = default;
  TCampList(const TCampList&) = delete;
  TCampList& operator=(const TCampList&) = delete;

  // Adds an item with the four texts and makes it current.
  TCampItem* AddItem(const std::string& Subj, const std::string& Memo, const std::string& AddrList,
                     const std::string& LastRun);
  // Removes every item; no item is current afterwards.
  void Clear();
  // Removes entry Index (its item is freed); the current item becomes none when it was that one.
  void Delete(size_t Index);
  // Removes the entry of Item, if listed.
  void Remove(const TCampItem* Item);

  size_t Count() const { return items_.size(); }
  TCampItem* Item(size_t Index) const { return items_.at(Index).get(); }
  // The entry whose subject equals Subj ignoring ASCII case, or -1.
  int IndexOf(const std::string& Subj) const;
  int IndexOfItem(const TCampItem* Item) const;
  // Sorts the entries by subject (ASCII case ignored); the current item stays current.
  void Sort();

  TCampItem* CurrentItem() const { return current_; }
  // Throws EQmAssertion "QmCamp.SetCurrentItem: Value is nil" when Item is null.
  void SetCurrentItem(TCampItem* Item);
  // Whether the current item has no memo; throws EQmAssertion when there is no current item.
  bool IsMemoBlank() const;

 private:
  std::vector<std::unique_ptr<TCampItem>> items_;
  TCampItem* current_ = nullptr;
};

// Compares two subjects ignoring ASCII case.
bool SameSubject(const std::string& A, const std::string& B);

// The main window's campaign list: created and freed by the main window, null outside its life.
extern TCampList* CampList;

// The name of a campaign's folder in the campaigns folder. A subject is a mail subject and may
// hold any character; the folder name writes as "%" and two upper-case hex digits every "/", "\",
// control character and : * ? " < > | (which a removable disk's file system refuses), a leading
// ".", a trailing blank or dot, and a "%" that would otherwise read as such a pair. The name is at
// most kCampFolderMax bytes, so that the save's working names beside it (".<name>.saving",
// "<name>_PREV") still fit a file name; a longer one is cut (whole characters only).
std::string CampFolderFromSubject(const std::string& subject);
// The subject of a campaign folder: every pair that CampFolderFromSubject writes is read back; a
// "%" that is not followed by such a pair reads as itself, so ordinary folder names are their own
// subjects.
std::string CampSubjectFromFolder(const std::string& folderName);
constexpr size_t kCampFolderMax = 240;

// Why Subj cannot be a campaign's subject, or "" when it can: blank, a line break, a name ending
// in "_PREV" (the previous copy of a campaign) or one too long for its folder name. The main
// window and the campaign picker refuse subjects by this one rule.
std::string CampSubjectError(const std::string& Subj);
bool IsValidSubject(const std::string& Subj);
// The previous copy of a campaign folder, kept beside it by every save.
std::string CampPrevFolder(const std::string& Folder);
// Moves the campaign folder From to To (never over an existing folder), its previous copy along.
// False, with errno set, when the campaign folder stays where it was.
bool MoveCampFolder(const std::string& From, const std::string& To);

// The folder of the campaign Subj inside the campaigns folder Root, or "" when there is none to
// name (no subject, no campaigns folder).
std::string CampFolderIn(const std::string& Root, const std::string& Subj);
// A subject made from a file or memo name: control characters dropped and blanks and dots cut
// from both ends; "" when nothing is left.
std::string SubjectFromName(const std::string& Name);
