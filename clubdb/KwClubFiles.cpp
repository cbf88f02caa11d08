/*
 * Holds the byte layouts of two record types as tables and loads them into a data set's field
 * list. Each of the two public functions sets the record name and key, has Fill join a head, the
 * shared address block and a tail, and then has Setup apply the settings and the file path.
 * Neither calls Open, which is left to the caller. The tables have to agree with the record sizes
 * and with the field names in the key strings of the header.
 */
#include "KwClubFiles.h"

#include <initializer_list>
#include <span>

namespace {
// One field: offset is its first byte, counted from 0 at the start of the record. In these tables
// a btString takes one byte more than its size, and the other types take exactly their size.
// NickName at 54 with size 10 therefore ends before 65, where Address1 starts, while Handicap at
// 576 with size 2 is followed directly by 578. A changed size moves the offsets of the fields
// after it.
struct Def {
  const char* name;
  TBtFieldType type;
  int32_t offset, size, prec;
};
// Both records carry the nickname and the street address at the same place (the ZIP code after
// them is 5 characters in a member's record, 9 in a guest's).
const Def kNickAndAddress[] = {
    {"NickName", btString, 54, 10, 0},
    {"Address1", btString, 65, 40, 0},
    {"Address2", btString, 106, 40, 0},
    {"Address3", btString, 147, 40, 0},
    {"City", btString, 188, 15, 0},
    {"State", btString, 204, 2, 0},
};
// Starts at 4, so bytes 0 to 3 belong to no field. IDNumber takes 43 to 53, which brings the head
// to 54, where the shared block begins.
const Def kMemberHead[] = {
    {"LastName", btString, 4, 20, 0},
    {"FirstName", btString, 25, 15, 0},
    {"Middle", btString, 41, 1, 0},
    {"IDNumber", btString, 43, 10, 0},
};
// Continues at 207, where the shared block ends (State at 204 plus 3 bytes). The last field starts
// at 2972 and takes 41 bytes, giving 3013, the value of MemberRecordSize. The 24 score fields are
// 65 bytes apart: 650 plus 23 times 65 is 2145 for Scores24. Differential is the one field with a
// precision.
const Def kMemberTail[] = {
    {"ZipCode", btString, 207, 5, 0},
    {"Comment1", btString, 213, 80, 0},
    {"Comment2", btString, 294, 80, 0},
    {"Comment3", btString, 375, 80, 0},
    {"Comment4", btString, 456, 80, 0},
    {"HomePhone", btString, 537, 14, 0},
    {"Business", btString, 552, 14, 0},
    {"Birthday", btString, 567, 8, 0},
    {"Handicap", btSmallint, 576, 2, 0},
    {"Differential", btReal48, 578, 6, 6},
    {"Spouse", btString, 584, 10, 0},
    {"SlackSize", btString, 595, 2, 0},
    {"ShirtSize", btString, 598, 4, 0},
    {"ShoeSize", btString, 603, 6, 0},
    {"GloveSize", btString, 610, 3, 0},
    {"InGroup1", btString, 614, 1, 0},
    {"InGroup2", btString, 616, 1, 0},
    {"InGroup3", btString, 618, 1, 0},
    {"InGroup4", btString, 620, 1, 0},
    {"BagStorage", btString, 622, 1, 0},
    {"BagNumber", btString, 624, 8, 0},
    {"Locker", btString, 633, 1, 0},
    {"LockerNum", btString, 635, 8, 0},
    {"ClassPlay", btString, 644, 1, 0},
    {"MaleFemale", btString, 646, 1, 0},
    {"NumberScores", btSmallint, 648, 2, 0},
    {"Scores1", btString, 650, 64, 0},
    {"Scores2", btString, 715, 64, 0},
    {"Scores3", btString, 780, 64, 0},
    {"Scores4", btString, 845, 64, 0},
    {"Scores5", btString, 910, 64, 0},
    {"Scores6", btString, 975, 64, 0},
    {"Scores7", btString, 1040, 64, 0},
    {"Scores8", btString, 1105, 64, 0},
    {"Scores9", btString, 1170, 64, 0},
    {"Scores10", btString, 1235, 64, 0},
    {"Scores11", btString, 1300, 64, 0},
    {"Scores12", btString, 1365, 64, 0},
    {"Scores13", btString, 1430, 64, 0},
    {"Scores14", btString, 1495, 64, 0},
    {"Scores15", btString, 1560, 64, 0},
    {"Scores16", btString, 1625, 64, 0},
    {"Scores17", btString, 1690, 64, 0},
    {"Scores18", btString, 1755, 64, 0},
    {"Scores19", btString, 1820, 64, 0},
    {"Scores20", btString, 1885, 64, 0},
    {"Scores21", btString, 1950, 64, 0},
    {"Scores22", btString, 2015, 64, 0},
    {"Scores23", btString, 2080, 64, 0},
    {"Scores24", btString, 2145, 64, 0},
    {"CurrentRounds", btSmallint, 2210, 2, 0},
    {"LastPeriodRounds", btSmallint, 2212, 2, 0},
    {"YearToDateRounds", btSmallint, 2214, 2, 0},
    {"TournamentRounds", btSmallint, 2216, 2, 0},
    {"TotalTournaments", btSmallint, 2218, 2, 0},
    {"StrDifferential", btString, 2220, 6, 0},
    {"InitHandicap", btSmallint, 2227, 2, 0},
    {"MemberClass", btWord, 2229, 2, 0},
    {"HandicapIndex", btString, 2231, 4, 0},
    {"GhinNumber", btString, 2236, 8, 0},
    {"UpdateDate", btString, 2245, 6, 0},
    {"UpdateTime", btString, 2252, 6, 0},
    {"AddDate", btString, 2259, 6, 0},
    {"AddTime", btString, 2266, 6, 0},
    {"ReducedIndex", btString, 2273, 4, 0},
    {"CrBookBalance", btBCD, 2278, 10, 0},
    {"ChargeBalance", btBCD, 2288, 10, 0},
    {"Version", btByte, 2298, 1, 0},
    {"ZipPlus4", btString, 2299, 4, 0},
    {"Password", btString, 2304, 10, 0},
    {"PWDate", btInteger, 2315, 4, 0},
    {"SysAuthLev", btByte, 2319, 1, 0},
    {"InvAuthLev", btByte, 2320, 1, 0},
    {"DSAuthLev", btByte, 2321, 1, 0},
    {"MemHandLev", btByte, 2322, 1, 0},
    {"TTAuthLev", btByte, 2323, 1, 0},
    {"GstAuthLev", btByte, 2324, 1, 0},
    {"ExpInvLev", btByte, 2325, 1, 0},
    {"EmpDeadSpace", btString, 2326, 7, 0},
    {"PicID", btInteger, 2334, 4, 0},
    {"UserID", btInteger, 2338, 4, 0},
    {"PermissionID", btInteger, 2342, 4, 0},
    {"ShowFBDetail", btBoolean, 2346, 1, 0},
    {"ParentID", btString, 2347, 10, 0},
    {"MemInfoID", btInteger, 2358, 4, 0},
    {"Filler", btString, 2362, 109, 0},
    {"EMail1", btString, 2472, 50, 0},
    {"ByCourse1", btString, 2523, 101, 0},
    {"ByCourse2", btString, 2625, 101, 0},
    {"ByCourse3", btString, 2727, 101, 0},
    {"ByCourse4", btString, 2829, 101, 0},
    {"LastFirstMiddle", btString, 2931, 40, 0},
    {"CityStateZip", btString, 2972, 40, 0},
};
// Middle is a btChar of one byte here, against two bytes for the btString in the member head. At
// 53 it fills the last byte before the shared block at 54.
const Def kGuestHead[] = {
    {"Number", btString, 4, 11, 0},
    {"LastName", btString, 16, 20, 0},
    {"FirstName", btString, 37, 15, 0},
    {"Middle", btChar, 53, 1, 0},
};
// Also starts at 207, but its ZipCode takes 10 bytes, so Comment1 is at 217 rather than 213 and
// later offsets can't be copied from the member table. GuestIDKey at 772 takes 12 bytes and ends
// the record at 784, the value of GuestRecordSize.
const Def kGuestTail[] = {
    {"ZipCode", btString, 207, 9, 0},
    {"Comment1", btString, 217, 80, 0},
    {"Comment2", btString, 298, 80, 0},
    {"EMail1", btString, 379, 50, 0},
    {"DeadSpace2", btString, 430, 29, 0},
    {"Comment4", btString, 460, 80, 0},
    {"HomePhone", btString, 541, 14, 0},
    {"Business", btString, 556, 14, 0},
    {"BirthDay", btString, 571, 8, 0},
    {"Handicap", btSmallint, 580, 2, 0},
    {"Spouse", btString, 582, 10, 0},
    {"GuestType", btString, 593, 10, 0},
    {"AltNum", btString, 604, 11, 0},
    {"CCNumber", btString, 616, 20, 0},
    {"ExpDate", btString, 637, 10, 0},
    {"ClubID", btString, 648, 10, 0},
    {"Gender", btChar, 659, 1, 0},
    {"PicID", btInteger, 660, 4, 0},
    {"PermissionID", btInteger, 664, 4, 0},
    {"UserID", btInteger, 668, 4, 0},
    {"Encrypted", btBoolean, 672, 1, 0},
    {"DeadSpace", btString, 673, 16, 0},
    {"LastFirstMiddle", btString, 690, 40, 0},
    {"CityStateZip", btString, 731, 40, 0},
    {"GuestIDKey", btString, 772, 11, 0},
};

// The layout of a record made of the given parts, in order.
void Fill(TBtFields& layout, std::initializer_list<std::span<const Def>> parts) {
  // Without this, applying a layout twice to one data set, or one layout after the other, would
  // leave the earlier fields in the list.
  layout.Clear();
  for (std::span<const Def> part : parts)
    for (const Def& d : part) {
      // Offsets come from the table and are not added up here, so a gap or overlap between parts
      // would pass unnoticed.
      TBtField& f = layout.Add(d.name, d.type, d.offset, d.size);
      f.FldPrec = d.prec;
      f.FldNbrItems = 0;
      // Passwords and card numbers never reach a log line, an error text or an export.
      f.FldSecret = std::string(d.name) == "Password" || std::string(d.name) == "CCNumber";
    }
}

void Setup(TKwDataSet& ds, const std::string& folder, const char* file) {
  ds.SetAutoCreate(true);
  // On a closed data set this just stores the number; opening replaces it with the first unique
  // index, if there is one.
  ds.SetIndex(2);
  // Drops a size set earlier on the component, so that it is not carried over to a different
  // layout.
  ds.Filer().RecordSize = 0;
  // The import only reads the club's files: nothing is created or written.
  ds.SetReadOnly(true);
  // The slash is added here, so folder "data" gives "data/Member.DAT". An empty folder leaves the
  // file name untouched, and the caller then sets it before opening.
  if (!folder.empty()) ds.SetFileName(folder + "/" + file);
}
}  // namespace

// The key string refers to fields by name, such as GhinNumber and ParentID, so renaming one in the
// tables means changing MemberRecordKey as well.
void SetMemberLayout(TKwDataSet& ds, const std::string& clubFolder) {
  ds.SetRecordName("Member");
  ds.SetRecordKey(MemberRecordKey);
  Fill(*ds.BtFields(), {kMemberHead, kNickAndAddress, kMemberTail});
  Setup(ds, clubFolder, "Member.DAT");
}

// Same steps as for members. The names in GuestRecordKey, such as GuestIDKey and AltNum, have to
// exist in the guest tables.
void SetGuestLayout(TKwDataSet& ds, const std::string& clubFolder) {
  ds.SetRecordName("GuestData");
  ds.SetRecordKey(GuestRecordKey);
  Fill(*ds.BtFields(), {kGuestHead, kNickAndAddress, kGuestTail});
  Setup(ds, clubFolder, "Guest.DAT");
}
