#pragma once
// General helpers of both programs: text, numbers, paths and files, validation, picture types,
// raw memory, and the prompts, busy count and shell calls that need no window code.
//
// Every message box, confirmation, fatal prompt and input box goes through kw::Prompt
// (KwPrompt.h): the programs connect it to real message boxes (InstallDialogHandlers in
// kwdialogs), tests answer from a script. The busy cursor, the beep and the shell's "open" are
// hooks that kwdialogs connects to Qt; without them they do nothing (or fail, for the shell).
//
// Texts are UTF-8; positions are 1-based where a routine returns one.
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <type_traits>

#include "KwPrompt.h"
#include "KwText.h"  // Trim, LowerAscii, UpperAscii, SameText...

namespace kw {

// "F" for false, "T" for true: BoolChar[flag].
inline constexpr char BoolChar[2] = {'F', 'T'};

// ----- Environment -------------------------------------------------------------------------
// Always false: the programs never run hosted inside a development environment here.
bool IsDesigning();
// The running program's folder, without a trailing "/".
std::string ExeDir();
// Trimmed Path; empty stays empty; a path beginning with ".", "/" or "\" or holding ":" is
// returned as it is; any other gets ExeDir() + "/" in front.
std::string ExpandRelativePath(const std::string& Path);

// ----- Text and numbers --------------------------------------------------------------------
std::string IntToShortStr(int32_t N);
// Decimal text with "," between groups of three digits: 1234567 -> "1,234,567", -1000 -> "-1,000".
std::string IntToStrSep(int32_t N);
// Two upper-case hexadecimal digits per byte, high nibble first.
std::string BytesToHex(const void* Buffer, size_t Count);
// Text padded on the right with Fill up to Len characters, or cut to Len; Len <= 0 gives "".
std::string PadOrCut(const std::string& Text, int Len, char Fill = ' ');
// Trimmed of blanks and control characters at both ends; a first letter a-z upper-cased.
std::string TrimCapitalize(const std::string& Text);
// Position of the first character that is neither blank nor tab; 0 when there is none.
int FirstNonBlank(const std::string& Text);
// The trimmed lines of a multi-line text joined with ", ".
std::string LinesToCommaText(const std::string& Text);
// &, <, >, " and ' as HTML character references.
std::string HtmlEscape(std::string_view text);
struct TPoint {
  int x = 0;
  int y = 0;
};
// "(x,y) " with the blank at the end.
std::string PointText(TPoint Point);
int MaxOf2(int A, int B);
// Days since 1 January of year 1 (that day being 1) plus the milliseconds since midnight, modulo
// 2147383647, for the current local time.
int32_t TimeNumber();
// The same for a given date and time of day.
int32_t TimeNumberOf(int Year, int Month, int Day, int64_t MsOfDay);
// "[L R ...]": labels of the set bits of a component state, from bit 0 up.
std::string ComponentStateText(uint32_t State);
// True when the value holds something other than nothing or a null pointer.
bool VarHasValue(const std::any& V);
// Name, underscores up to 35 characters, a blank and Value; written to standard error when the
// environment variable KWS_DEBUG_TRACE is set. Returns the text.
std::string DebugTrace(const std::string& Name, const std::string& Value);
// "RC=" + errno + " " + its text; "RC=0 OK" when errno is 0.
std::string LastErrorText();

// ----- Validation and phone numbers --------------------------------------------------------
// Every byte's code above 31 (an empty text is printable).
bool IsPrintable(const std::string& Text);
// A file or folder name the user typed: not empty, not "." or "..", no control character, no
// "/", ":" or "\", and not ending in a dot or a blank.
bool IsValidName(const std::string& Text);
// The e-mail syntax test of both programs.
bool IsValidEmail(const std::string& Text);
std::string NormalizePhoneDigits(const std::string& Text);
// More than 9 digits: "123/456-7890..."; fewer are returned as digits only.
std::string FormatPhone(const std::string& Text);

// ----- Paths and files ---------------------------------------------------------------------
// The text after the last "/", "\" or ":".
std::string ExtractLastPathPart(const std::string& Path);
// The same without its extension (the text before the part's last ".").
std::string ExtractFileNameNoExt(const std::string& Path);
// The extension in upper case without its dot ("XLS"), empty when there is none.
std::string ExtractFileExtUpper(const std::string& Path);
// Moves a file or folder; never replaces an existing target (false then, errno EEXIST).
bool MoveFileTo(const std::string& OldName, const std::string& NewName);
bool RenameFile2(const std::string& OldName, const std::string& NewName);
// Creates Target with its parents (0700) and copies every file directly in Source into it,
// replacing files of the same name (each written atomically, 0600). Sub-folders and symbolic
// links are not copied; failures are ignored.
void CopyFolderFiles(const std::string& Source, const std::string& Target);
// Deletes a folder with everything in it. Refuses the current directory (and any folder holding
// it); when Within is given, refuses any folder not strictly inside Within (canonical paths).
// Symbolic links inside are removed, never followed. Hidden entries (names beginning with ".")
// go like every other. Reports failures in message boxes; true when the folder is gone
// (or Folder is blank).
bool DelDir(const std::string& Folder, const std::string& Within = std::string());
// "BMP", "JPG", "GIF", "WMF", "ICO" or "" from the first 10 bytes of the stream; the stream is
// read from its start and left after those bytes.
std::string GraphicTypeOfStream(std::istream& Stream);
std::string GraphicTypeOfBytes(std::string_view Bytes);

// ----- Raw memory --------------------------------------------------------------------------
void* AllocZeroed(size_t Size);
void FreeMemIfAssigned(void* Block);
template <typename T>
T* OffsetPtr(T* Pointer, std::ptrdiff_t Offset) {
  using Byte = std::conditional_t<std::is_const_v<T>, const unsigned char, unsigned char>;
  return reinterpret_cast<T*>(reinterpret_cast<Byte*>(Pointer) + Offset);
}

// ----- Prompts ------------------------------------------------------------------------------
// Cancel on a fatal prompt: the installed handler starts an orderly end of the program (the
// programs close their main window, which saves the mail list, then quit the event loop), and
// FatalPrompt throws EFatalExit so that the operation under way stops. Without a handler the
// process exits with code 3 after the normal shut-down of its modules.
class EFatalExit : public EAbort {
 public:
  EFatalExit() : EAbort("Program ended from a fatal prompt") {}
};
using FatalExitHandler = std::function<void()>;
FatalExitHandler SetFatalExitHandler(FatalExitHandler handler);

// A top-most box captioned "KWS" with OK and Cancel. OK returns; Cancel ends the program as
// described above.
void FatalPrompt(const std::string& Text);
// With Ask, a Yes/No box and true on Yes; without Ask, true at once.
bool ConfirmIf(const std::string& Msg, bool Ask);
// Asks for a name until it is not blank, at most MaxLen characters and IsValidName; returns it
// trimmed, or "" when the user cancels.
std::string InputValue(const std::string& PromptText, const std::string& Default, const std::string& Caption,
                       int MaxLen);
void InputValue(const std::string& PromptText, const std::string& Default, const std::string& Caption,
                std::string& Value, int MaxLen);
void SoundBeep();
void SetBeepHandler(std::function<void()> handler);

// ----- Busy count ---------------------------------------------------------------------------
// StartClock: hourglass, count + 1, returns the count. StopClock: count - 1 (0 with Force, never
// below 0); the default cursor returns at 0. The handler is told when the cursor changes.
int StartClock(const std::string& Name);
int StopClock(const std::string& Name, bool Force = false);
int ClockCount();
void SetBusyCursorHandler(std::function<void(bool busy)> handler);

// ----- Shell --------------------------------------------------------------------------------
// Opens a URL or file with the desktop; returns false and fills `error` when it cannot.
using ShellOpenHandler = std::function<bool(const std::string& url, std::string& error)>;
ShellOpenHandler SetShellOpenHandler(ShellOpenHandler handler);
// Opens a URL through the installed handler; false and `error` when it cannot.
bool ShellOpen(const std::string& url, std::string& error);
void OpenWebPage(const std::string& Address);
// The mail link SendMailTo opens: "mailto:" + To + "?subject=..." + "&body=..." with every field
// percent-encoded (the body cut to its first 1,900 characters first).
std::string MailToLink(const std::string& Body, const std::string& To,
                       std::chrono::system_clock::time_point When = std::chrono::system_clock::now());
void SendMailTo(const std::string& Body, const std::string& To);
bool ShellToDisplayPdf(const std::string& FileName);

// ----- Facts about the machine -------------------------------------------------------------
std::string GetComputerName16();    // host name, at most 15 characters
std::string GetWindowsUserName();   // login name, at most 49 characters
std::string GetWindowsDir();        // the system's root folder ("/")
// The product's name and "major.minor.build" (from the build; a program may set its own).
void GetProductVersion(std::string& Name, std::string& Version);
void SetProductInfo(const std::string& Name, const std::string& Version);
// The application's title (product name and version once Sys is built); the caption of prompts
// that name none.
std::string ApplicationTitle();
void SetApplicationTitle(const std::string& Title);
std::string GetRegisteredOwner();         // from the machine hive, else ""
std::string GetRegisteredOrganization();  // from the machine hive, else ""
std::string WindowsPlatformName();        // the kernel's name ("Linux")

// "hh:mm ddd mmm dd, yyyy " in English, as the log and the support mail show times.
std::string FormatStampTime(std::chrono::system_clock::time_point When);

}  // namespace kw
