#pragma once
// Draftwell's value table: the 52 named values of a newsletter (widths, colours, pictures, the
// text, the address block, the links), their defaults, and the file Values.TXT that keeps them
// ("Name=Value" lines ended by CR LF, all 52 in table order). Also the user's Draftwell folder and
// the text forms the section editor converts between (lines, pixels or percent, phone numbers).
//
// Rules kept here:
//  - Values.TXT, Master.TXT and the user's pictures live in the user's data folder, seeded once
//    from the installed defaults; nothing is written beside the program.
//  - A file written by SaveValues reads back to the same values and is written again byte for
//    byte; the file is replaced atomically.
//  - Item 0, "Unknown", is where every unknown name maps; its value stays "Unknown".
#include <stdexcept>
#include <string>
#include <vector>

namespace dw {

struct TValueItem {
  int Id = 0;
  const char* Name = "";
  std::string Value;
};

constexpr int ValueCount = 52;

enum TValueId {
  viUnknown, viGenWidth, viGenMargin, viGenAlign, viGenBorderColor, viGenBorderWidth,
  viBanFile, viBanWidth, viBanHeight, viBanBorderColor, viBanBorderWidth, viBanAlign,
  viBakFile, viBakWidth, viBakHeight, viBakColor,
  viTxtBakFile, viTxtBakWidth, viTxtBakHeight, viTxtBakColor,
  viTexText, viTexFont, viTexSize, viTexColor, viTexAlign,
  viTeeUrl, viTeeText, viTeeFont, viTeeSize, viTeeAlign,
  viAdrOrg, viAdrStreet, viAdrCity, viAdrState, viAdrZip, viAdrPhone, viAdrFont, viAdrSize, viAdrColor, viAdrAlign,
  viWebUrl, viWebText, viWebFont, viWebSize, viWebAlign,
  viOptText, viOptAddress, viOptSubject, viOptMessage, viOptFont, viOptSize, viOptAlign
};

// The table and its defaults; ResetValues puts every default back (start of the program, tests).
extern TValueItem ValueItems[ValueCount];
void ResetValues();
const char* ValueName(int Id);

// The folder that stands where the program's folder stood for its data: $XDG_DATA_HOME/kws/Draftwell.
// Its "Images" sub-folder holds Values.TXT, Master.TXT and the pictures.
std::string DraftwellDir();
std::string ImagesDir();
// On first start (no Images folder yet) the folder is made and the installed defaults copied in.
void SeedUserFolder();

// Unit state: the folder relative picture names resolve against, the two files, the editor's
// first tab, and the lines of Values.TXT as loaded or last saved.
extern std::string StartDir;
extern std::string ValuesFile;
extern std::string MasterFile;
extern int ParseType;
extern std::vector<std::string> ValueList;

// The first item whose name equals Name ignoring case; an unknown name says
// "DraftwellUt: Unknown Name=" + name and gives 0 ("Unknown" itself gives 0 quietly).
int ValueIndexOf(const std::string& Name);
// The same look-up without a message: 0 for an unknown name.
int FindValueIndex(const std::string& Name);
const std::string& GetValue(int Id);
void SetValue(int Id, const std::string& Text);
// The trimmed value of a name; empty for item 0.
std::string ValueOfName(const std::string& Name);
bool HasValue(int Id);
void LoadValues();
void BuildValueList();
// Writes Values.TXT; refuses with EChangedOnDisk (and writes nothing) when the file is no longer
// what this program last read or wrote: another copy of Draftwell saved it meanwhile.
void SaveValues();

class EChangedOnDisk : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// What a file held when it was read: its bytes, or that it did not exist. Unchanged() says
// whether it still holds that.
struct TFileSeen {
  bool Existed = false;
  std::string Bytes;
  static TFileSeen Of(const std::string& Path);
  bool Unchanged(const std::string& Path) const;
};
// The full path of a picture value: "Images..." (any case) below DraftwellDir(), an absolute
// path as it is, anything else against StartDir. Backslashes count as folder separators.
std::string ExpandPicturePath(const std::string& Value);

// A question with the given buttons (kw::PromptButton bits); the button the user chose.
unsigned AskUser(const std::string& Text, unsigned Buttons, unsigned Default);

// ----- Text forms of the section editor ----------------------------------------------------------
struct TWidthValue {
  int Number = 0;
  bool Percent = false;
};
// "" counts as "100%"; "nn%" is a percentage (100 when not a number); anything else pixels
// (PixelDefault when not a number).
TWidthValue WidthFromValue(const std::string& Value, int PixelDefault);
std::string WidthToValue(int Number, bool Percent);
// Pixel and percent conversions over a full width, rounded to the nearest integer; a full width
// of 0 (no picture) leaves the number unchanged.
int PercentToPixels(int Percent, int FullWidth);
int PixelsToPercent(int Pixels, int FullWidth);
// Lines of a memo and their stored forms.
std::string LinesToBr(const std::string& Text);         // line breaks -> "<BR>"
std::string BrToLines(const std::string& Value);        // "<BR>" (any case) -> "\n"
std::string LinesToCrLfCode(const std::string& Text);   // line breaks -> "%0D%0A"
std::string CrLfCodeToLines(const std::string& Value);  // "%0D%0A" (any case) -> "\n"
// Street1 and Street2 and their stored form.
std::string JoinStreet(const std::string& Street1, const std::string& Street2);
void SplitStreet(const std::string& Value, std::string& Street1, std::string& Street2);
// A link address with a scheme: kept when it begins with http:// or https:// (any case); a
// backslash form "http:\\" is mended; anything else gets "http://" in front. Empty stays empty.
std::string UrlToValue(const std::string& Text);
// The postal code trimmed, without a final "-".
std::string ZipToValue(const std::string& Text);
// The trimmed digits: more than 9 as "123/456-7890", 7 to 9 as "123-4567", fewer as they are.
std::string PhoneToValue(const std::string& Text);
// The size index (0..7) of a stored size; 0 when not a number or out of range.
int SizeIndexOf(const std::string& Value);
// Whole number or a default.
int StrToIntDef(const std::string& Text, int Default);

}  // namespace dw
