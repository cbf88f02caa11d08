/*
 * Gives both programs their shared helpers for text, numbers, paths, files, prompts and shell
 * calls, mostly as free functions that keep nothing between calls. What does persist is a set of
 * process-wide hooks (fatal exit, beep, busy cursor, shell open), the busy count, the product name
 * and version, and the title. A program installs its hooks and product data first; until then each
 * getter falls back to a default. File routines work relative to open folder handles and report
 * trouble through message boxes or return values. User dialogs are built as a PromptRequest and
 * passed to Prompt, and links to be opened are percent-encoded before they reach ShellOpen.
 */
#include "KwUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "KwAtomicFile.h"
#include "KwPaths.h"
#include "KwRegistry.h"
#include "KwVersion.h"

namespace kw {
namespace fs = std::filesystem;

// ----- Environment -------------------------------------------------------------------------

bool IsDesigning() { return false; }

std::string ExeDir() {
  std::string d = ExecutableDir();
  DebugTrace("KwUtil.ExeDir", "Result=" + d);
  return d;
}

std::string ExpandRelativePath(const std::string& Path) {
  std::string p = Trim(Path);
  if (p.empty()) return p;
  // A path that starts with a dot stays relative to the current directory, so "../x" is not tied
  // to the program's folder, while "data/a.txt" is.
  if (p[0] == '.' || p[0] == '/' || p[0] == '\\' || p.find(':') != std::string::npos) return p;
  return ExeDir() + "/" + p;
}

// ----- Text and numbers --------------------------------------------------------------------

std::string IntToShortStr(int32_t N) { return std::to_string(N); }

std::string IntToStrSep(int32_t N) {
  // Widened to 64 bits first, because negating -2147483648 would overflow an int32_t.
  int64_t v = N;
  bool neg = v < 0;
  std::string digits = std::to_string(neg ? -v : v);
  std::string r;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when the digits still to come form whole groups of three. For "1234567" that
    // is at i = 1 (6 left) and i = 4 (3 left). The sign is added at the end so that it never
    // counts as a digit.
    if (i > 0 && (digits.size() - i) % 3 == 0) r += ',';
    r += digits[i];
  }
  return neg ? "-" + r : r;
}

std::string BytesToHex(const void* Buffer, size_t Count) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Read as unsigned bytes: a negative char would shift to a negative index into kDigits.
  const auto* p = static_cast<const unsigned char*>(Buffer);
  std::string r;
  r.reserve(Count * 2);
  for (size_t i = 0; i < Count; ++i) {
    r += kDigits[p[i] >> 4];
    r += kDigits[p[i] & 15];
  }
  return r;
}

std::string PadOrCut(const std::string& Text, int Len, char Fill) {
  // Tested before the cast below, which would turn a negative length into a huge one.
  if (Len <= 0) return std::string();
  size_t n = static_cast<size_t>(Len);
  if (Text.size() >= n) return Text.substr(0, n);
  return Text + std::string(n - Text.size(), Fill);
}

std::string TrimCapitalize(const std::string& Text) {
  std::string r = Trim(Text);
  if (!r.empty()) r[0] = UpperChar(r[0]);
  return r;
}

int FirstNonBlank(const std::string& Text) {
  for (size_t i = 0; i < Text.size(); ++i)
    if (Text[i] != ' ' && Text[i] != '\t') return static_cast<int>(i) + 1;
  return 0;
}

// Escapes in a single pass over the input, so the "&" of an inserted reference is not escaped a
// second time.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string LinesToCommaText(const std::string& Text) {
  std::string result;
  auto add = [&](const std::string& piece) {
    std::string t = Trim(piece);
    // An empty result takes the piece without a separator, so blank lines at the start disappear,
    // while later ones keep their place: "a\n\nb" gives "a, , b" and "\nb" gives "b".
    if (result.empty()) result = t;
    else result += ", " + t;
  };
  size_t start = 0, i = 0;
  while (i < Text.size()) {
    char c = Text[i];
    if (c == '\r' || c == '\n') {
      add(Text.substr(start, i - start));
      // Only the line feed of a CR LF pair belongs to the same break.
      if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // Adds a last line that has no line break after it. A text ending in a break has start at its
  // end here and gets no extra empty item.
  if (start < Text.size()) add(Text.substr(start));
  return result;
}

std::string PointText(TPoint Point) {
  return "(" + std::to_string(Point.x) + "," + std::to_string(Point.y) + ") ";
}

int MaxOf2(int A, int B) { return A > B ? A : B; }

int32_t TimeNumberOf(int Year, int Month, int Day, int64_t MsOfDay) {
  using namespace std::chrono;
  sys_days d = year{Year} / month{static_cast<unsigned>(Month)} / day{static_cast<unsigned>(Day)};
  sys_days first = year{1} / January / 1;
  // The day number is added to the milliseconds, not scaled by the length of a day: 2 January of
  // year 1 at 5,000 ms gives 2 + 5000 = 5002.
  int64_t dayNumber = (d - first).count() + 1;
  return static_cast<int32_t>((dayNumber + MsOfDay) % 2147383647);
}

int32_t TimeNumber() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The milliseconds come from the same clock reading as the local time, so the two parts belong
  // to one moment.
  int64_t ms = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000LL +
               duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  return TimeNumberOf(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, ms);
}

std::string ComponentStateText(uint32_t State) {
  static const char* kLabels[] = {"L", "R", "W", "Dest", "D", "Ancestor", "Updat", "Fixups", "FreeN", "InLine",
                                  "DesignInstance"};
  std::string r;
  // Bits from 11 up have no label and are skipped. State 5 (bits 0 and 2) gives "[L W]", and 0
  // gives "[]".
  for (unsigned bit = 0; bit < 11; ++bit)
    if (State & (1u << bit)) r += std::string(kLabels[bit]) + " ";
  return "[" + Trim(r) + "]";
}

bool VarHasValue(const std::any& V) {
  return V.has_value() && V.type() != typeid(std::nullptr_t);
}

std::string DebugTrace(const std::string& Name, const std::string& Value) {
  std::string t = Name;
  // A name of 35 characters or more is neither padded nor cut, so its value simply starts further
  // right.
  if (t.size() < 35) t += std::string(35 - t.size(), '_');
  t += " " + Value;
  if (std::getenv("KWS_DEBUG_TRACE")) std::fprintf(stderr, "%s\n", t.c_str());
  return t;
}

std::string LastErrorText() {
  // Copied before any text is built, since library calls may change errno. A successful call need
  // not reset errno, so the text is meaningful directly after the call that failed.
  int e = errno;
  if (e == 0) return "RC=0 OK";
  return "RC=" + std::to_string(e) + " " + std::strerror(e);
}

// ----- Validation and phone numbers --------------------------------------------------------

bool IsPrintable(const std::string& Text) {
  // The cast keeps the bytes of multi-byte UTF-8 characters (128 and up) printable; as signed
  // chars they would be negative and fail the test.
  for (char c : Text)
    if (static_cast<unsigned char>(c) <= 31) return false;
  return true;
}

bool IsValidName(const std::string& Text) {
  if (Text.empty() || Text == "." || Text == "..") return false;
  for (char c : Text)
    if (static_cast<unsigned char>(c) <= 31 || c == '/' || c == ':' || c == '\\') return false;
  // Text has at least one character here, because the empty case has already returned.
  char last = Text.back();
  return last != '.' && last != ' ';
}

bool IsValidEmail(const std::string& Text) {
  if (Text.empty()) return false;
  size_t at = Text.find('@'), dot = Text.find('.');
  // Both an "@" and a "." must occur, and neither may come first. The "." found here may still
  // belong to the part before the "@"; the domain gets its own test below.
  if (at == std::string::npos || dot == std::string::npos || at == 0 || dot == 0) return false;
  if (Text.find("@.") != std::string::npos || Text.find(".@") != std::string::npos ||
      Text.find("..") != std::string::npos)
    return false;
  if (!IsPrintable(Text)) return false;
  // No blank or angle bracket inside: the address goes into message headers. No list separator,
  // comment or quote either: each stands for one recipient, handed on as one argument.
  if (Text.find_first_of(" <>,;()\"") != std::string::npos) return false;
  if (Text.find('.', at + 2) == std::string::npos) return false;
  // The first and the last "@" must be the same one, so a second "@" is refused.
  return Text.rfind('@') == at;
}

// Reduces a phone number to its digits, with 10 digits as the usual form. "+1 (212) 555-0147" and
// "1-212-555-0147" both become "2125550147", and "555-0147" becomes "0005550147". Other lengths
// are returned as they are, without an error.
std::string NormalizePhoneDigits(const std::string& Text) {
  std::string t = Trim(Text);
  if (t.empty()) return t;
  // Removes the country code together with its bracket, so its "1" does not get into the digits.
  if (t.rfind("+1 (", 0) == 0) t.erase(0, 4);
  std::string d;
  for (char c : t)
    if (c >= '0' && c <= '9') d += c;
  if (d.size() == 7) d = "000" + d;
  else if (d.size() == 11 && d[0] == '1') d.erase(0, 1);
  return d;
}

std::string FormatPhone(const std::string& Text) {
  std::string d = NormalizePhoneDigits(Text);
  if (d.size() <= 9) return d;
  // Everything after the sixth digit goes into the last group, so surplus digits are kept: 12
  // digits end in a group of six.
  return d.substr(0, 3) + "/" + d.substr(3, 3) + "-" + d.substr(6);
}

// ----- Paths and files ---------------------------------------------------------------------

std::string ExtractLastPathPart(const std::string& Path) {
  size_t p = Path.find_last_of("/\\:");
  return p == std::string::npos ? Path : Path.substr(p + 1);
}

std::string ExtractFileNameNoExt(const std::string& Path) {
  std::string part = ExtractLastPathPart(Path);
  // The dot is looked for in the last part alone, so a dot in a folder name, as in "v1.2/readme",
  // is not taken for an extension. With several dots the last one counts: "a.tar.gz" gives
  // "a.tar".
  size_t dot = part.rfind('.');
  return dot == std::string::npos ? part : part.substr(0, dot);
}

std::string ExtractFileExtUpper(const std::string& Path) {
  std::string part = ExtractLastPathPart(Path);
  size_t dot = part.rfind('.');
  if (dot == std::string::npos) return std::string();
  return UpperAscii(std::string_view(part).substr(dot + 1));
}

bool MoveFileTo(const std::string& OldName, const std::string& NewName) {
  if (OldName.empty() || NewName.empty()) {
    // Set by hand so that LastErrorText has a reason to show, as it would after a failed system
    // call.
    errno = ENOENT;
    return false;
  }
  return RenameNoReplace(OldName, NewName);
}

bool RenameFile2(const std::string& OldName, const std::string& NewName) { return MoveFileTo(OldName, NewName); }

void CopyFolderFiles(const std::string& Source, const std::string& Target) {
  if (Target.empty()) return;
  // The source is opened before the target is created, so a missing source leaves no empty target
  // folder behind. The entries below are reached through this handle, not through the path again.
  const int dirFd = open(Source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* d = fdopendir(dirFd);
  if (!d) {
    // fdopendir takes over the descriptor when it succeeds, and closedir then closes it; on
    // failure it still belongs to this function.
    close(dirFd);
    return;
  }
  try {
    MakeDirs(Target, true);
  } catch (const std::exception&) {
    closedir(d);
    return;
  }
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    struct stat st{};
    // Lets regular files through and nothing else, which also drops "." and "..".
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Opened without following a link, so that a link put in the entry's place is not copied either.
    const int fd = openat(dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    char buf[65536];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
    close(fd);
    // A read error leaves data incomplete, so the file is skipped instead of being written in part
    // over an existing copy.
    if (n < 0) continue;
    try {
      WriteFileAtomic((fs::path(Target) / name).string(), data, kPrivateFileMode);
    } catch (const std::exception&) {
      // failures are ignored: the caller copies what it can
    }
  }
  closedir(d);
}

namespace {

// Deletes the contents of the open folder `dirFd` (which it closes), then the caller removes
// the folder. Symbolic links are removed as links; nothing outside the folder is reached
// because every step works relative to an open folder and opens sub-folders with O_NOFOLLOW.
void DeleteContents(int dirFd, const std::string& path) {
  DIR* d = fdopendir(dirFd);
  if (!d) {
    close(dirFd);
    return;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // "." and ".." must be skipped, or the recursion would go round in the same folder or climb
    // out of it.
    if (name.empty() || name == "." || name == "..") continue;
    std::string child = path + "/" + name;
    struct stat st{};
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The recursive call closes sub. If the sub-folder could not be opened, its removal is still
      // tried, which works when it is empty.
      if (sub >= 0) DeleteContents(sub, child);
      // A failure is reported and the loop goes on with the next entry. What remains makes the
      // final rmdir in DelDir fail, and that is how the caller gets to know.
      if (unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR) != 0)
        ShowMessage("KwUtil.DelDir: Cannot RemoveDir=" + child + " RC=0 Msg=" + std::strerror(errno));
    } else if (unlinkat(dirfd(d), name.c_str(), 0) != 0) {
      ShowMessage("KwUtil.DelDir: Cannot Delete File=" + child + " Msg=" + std::strerror(errno));
    }
  }
  closedir(d);
}

// Compares the two paths as text without looking at the disk, so callers resolve symbolic links
// first. orSame is the answer when both are the same folder.
bool Inside(const fs::path& inner, const fs::path& outer, bool orSame) {
  auto text = [](const fs::path& p) {
    std::string t = p.lexically_normal().string();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t;
  };
  std::string i = text(inner), o = text(outer);
  if (i == o) return orSame;
  // The root needs its own case: with "/" appended it would become "//", which no normalized path
  // begins with.
  if (o == "/") return true;
  // The added "/" makes the match end at a whole folder name, so "/data/ab" is not taken to be
  // inside "/data/a".
  return i.rfind(o + "/", 0) == 0;
}

}  // namespace

bool DelDir(const std::string& FolderIn, const std::string& Within) {
  try {
    std::string folder = Trim(FolderIn);
    // Removes one trailing separator but keeps a lone "/" as it is.
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/') && folder.size() > 1) folder.pop_back();
    if (folder.empty()) return true;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    struct stat st{};
    if (lstat(folder.c_str(), &st) != 0) return true;  // no such folder
    // Canonical form of the folder itself: its parent resolved, its own name kept, so that a
    // symbolic link given as the folder is judged (and removed) as the link it is.
    fs::path abs = fs::absolute(folder, ec);
    fs::path canon = fs::weakly_canonical(abs.parent_path(), ec) / abs.filename();
    // Asks whether the current directory lies in the folder, not the reverse: with "/a/b" as
    // current directory, both "/a/b" and "/a" are refused.
    if (!ec && !cwd.empty() && Inside(cwd, canon, true)) {
      ShowMessage("KwUtil.DelDir: Cannot remove directory=" + cwd.string() + " because it is the \"current directory\"");
      return false;
    }
    if (!Within.empty()) {
      fs::path outer = fs::weakly_canonical(fs::absolute(Within, ec), ec);
      // A Within that cannot be resolved counts as a refusal, and so does a folder equal to
      // Within.
      if (ec || !Inside(canon, outer, false)) {
        ShowMessage("KwUtil.DelDir: Cannot remove directory=" + folder + " because it is not inside " + Within);
        return false;
      }
    }
    if (!S_ISDIR(st.st_mode)) {
      ShowMessage("KwUtil.DelDir: Cannot RemoveDir=" + folder + " RC=0 Msg=" + std::strerror(ENOTDIR));
      return false;
    }
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Saved at once, because building the message may change errno.
      int e = errno;
      ShowMessage("KwUtil.DelDir: FindFirst Dir=" + folder + " RC=" + std::to_string(e) + " Msg=" + std::strerror(e));
    } else {
      DeleteContents(fd, folder);
    }
    // Tried even when the folder could not be opened, since an empty folder can be removed without
    // being readable. The result of this call decides the return value.
    if (rmdir(folder.c_str()) != 0) {
      int e = errno;
      ShowMessage("KwUtil.DelDir: Cannot RemoveDir=" + folder + " RC=0 Msg=" + std::strerror(e));
      return false;
    }
    return true;
  } catch (const EAbort&) {
    // EFatalExit is an EAbort and can come out of a message box above. It is passed on unchanged,
    // so that the handler below does not turn it into an ordinary runtime_error.
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("KwUtil.DelDir: Msg=") + e.what());
  }
}

std::string GraphicTypeOfBytes(std::string_view Bytes) {
  // Zero-filled, so the tests below can read all ten places when Bytes is shorter.
  unsigned char b[10] = {0};
  for (size_t i = 0; i < 10 && i < Bytes.size(); ++i) b[i] = static_cast<unsigned char>(Bytes[i]);
  if (b[0] == 'B' && b[1] == 'M') return "BMP";
  // The marker is compared at offset 6, so bytes 6 to 9 are needed; this is what sets the ten-byte
  // length of the buffer.
  if (std::memcmp(b + 6, "JFIF", 4) == 0) return "JPG";
  if (std::memcmp(b, "GIF8", 4) == 0) return "GIF";
  if (b[0] == 0xD7 && b[1] == 0xCD && b[2] == 0xC6 && b[3] == 0x9A) return "WMF";
  // Bytes 2 and 3 form a little-endian number: 01 00 gives 1 and so "ICO". The test looks at two
  // bytes and would match many contents, so it has to come after the more specific signatures.
  unsigned word = b[2] | (b[3] << 8);
  return word <= 1 ? "ICO" : "";
}

std::string GraphicTypeOfStream(std::istream& Stream) {
  // A stream that has already failed would ignore the seek, so its state is cleared first.
  Stream.clear();
  Stream.seekg(0);
  char buf[10] = {0};
  Stream.read(buf, 10);
  std::streamsize got = Stream.gcount();
  // A stream shorter than ten bytes sets its end and fail flags in the read; clearing them lets
  // the caller go on using it.
  Stream.clear();
  return GraphicTypeOfBytes(std::string_view(buf, static_cast<size_t>(got)));
}

// ----- Raw memory --------------------------------------------------------------------------

void* AllocZeroed(size_t Size) {
  // calloc may return null for a size of 0, which would look like a lack of memory, so at least
  // one byte is requested. The block must be released with free, as FreeMemIfAssigned does.
  void* p = std::calloc(Size ? Size : 1, 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void FreeMemIfAssigned(void* Block) {
  if (Block) std::free(Block);
}

// ----- Prompts ------------------------------------------------------------------------------

namespace {
// Each hook sits in a function-local static that is created on first use, so a module may install
// one during its own static initialization, whatever the order.
FatalExitHandler& ExitHandler() {
  static FatalExitHandler h;
  return h;
}
std::function<void()>& BeepHandler() {
  static std::function<void()> h;
  return h;
}
std::function<void(bool)>& CursorHandler() {
  static std::function<void(bool)> h;
  return h;
}
ShellOpenHandler& ShellHandler() {
  static ShellOpenHandler h;
  return h;
}
int g_clockCount = 0;
std::string g_productName = KW_PRODUCT_NAME;
// Empty means that no program has set a version; GetProductVersion then uses the build's numbers.
std::string g_productVersion;
}  // namespace

FatalExitHandler SetFatalExitHandler(FatalExitHandler handler) {
  // Returns the previous handler, so a caller can put it back later.
  return std::exchange(ExitHandler(), std::move(handler));
}

void FatalPrompt(const std::string& Text) {
  PromptRequest r;
  r.kind = PromptKind::Fatal;
  r.caption = "KWS";
  r.text = Text;
  r.buttons = pbOK | pbCancel;
  r.defaultButton = pbOK;
  // Every answer except Cancel lets the program continue.
  if (Prompt(r).button != pbCancel) return;
  // Works on a copy, so the handler may be replaced while it is running.
  FatalExitHandler h = ExitHandler();
  if (!h) std::exit(3);
  h();
  // Thrown even though the handler returned normally, because its caller must not carry on with
  // the operation.
  throw EFatalExit();
}

bool ConfirmIf(const std::string& Msg, bool Ask) {
  if (!Ask) return true;
  PromptRequest r;
  r.kind = PromptKind::Confirmation;
  r.text = Msg;
  r.buttons = pbYes | pbNo;
  r.defaultButton = pbYes;
  // An answer other than Yes counts as No.
  return Prompt(r).button == pbYes;
}

namespace {
// Characters (not bytes) of a UTF-8 text.
size_t CharCount(const std::string& s) {
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte letter
  // adds 1.
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}
}  // namespace

std::string InputValue(const std::string& PromptText, const std::string& Default, const std::string& Caption,
                       int MaxLen) {
  std::string value = Trim(Default);
  std::string prompt = PromptText;
  while (true) {
    PromptRequest r;
    r.kind = PromptKind::Input;
    r.caption = Caption;
    r.text = prompt;
    r.inputValue = value;
    r.buttons = pbOK | pbCancel;
    r.defaultButton = pbOK;
    PromptAnswer a = Prompt(r);
    // A blank entry is never accepted further down, so an empty result can mean nothing but a
    // cancelled box.
    if (a.button != pbOK) return std::string();
    value = a.input;
    if (Trim(value).empty()) {
      // A blank entry changes the prompt text and shows no message box; the new text stays for all
      // later rounds.
      prompt = "Type a value or press Cancel";
    } else if (CharCount(Trim(value)) > static_cast<size_t>(MaxLen < 0 ? 0 : MaxLen)) {
      // A negative MaxLen is treated as 0, so no entry passes and the box can be left through
      // Cancel alone.
      ShowMessage("The value can be no longer than " + std::to_string(MaxLen) + " characters");
      // Emptied so that the next box does not offer the refused text again.
      value.clear();
    } else if (!IsValidName(Trim(value))) {
      ShowMessage("The value contains an invalid character");
      value.clear();
    } else {
      return Trim(value);
    }
  }
}

void InputValue(const std::string& PromptText, const std::string& Default, const std::string& Caption,
                std::string& Value, int MaxLen) {
  // Cancel overwrites Value with an empty text; its earlier content is not kept.
  Value = InputValue(PromptText, Default, Caption, MaxLen);
}

void SoundBeep() {
  if (auto h = BeepHandler()) h();
}

void SetBeepHandler(std::function<void()> handler) { BeepHandler() = std::move(handler); }

// ----- Busy count ---------------------------------------------------------------------------

int StartClock(const std::string& Name) {
  ++g_clockCount;
  // The handler is told on the step from 0 to 1 and not for nested calls, so the cursor changes
  // once per busy period.
  if (g_clockCount == 1)
    if (auto h = CursorHandler()) h(true);
  DebugTrace(std::string(static_cast<size_t>(g_clockCount), '+') + Name, "ClockCnt=" + std::to_string(g_clockCount));
  return g_clockCount;
}

int StopClock(const std::string& Name, bool Force) {
  // Traces the count before it goes down, whereas StartClock traces it after going up, so a
  // matching pair shows the same number and equally many marks.
  DebugTrace(std::string(static_cast<size_t>(g_clockCount > 0 ? g_clockCount : 0), '=') + Name,
             "ClockCnt=" + std::to_string(g_clockCount) + (Force ? " *** FORCE ***" : ""));
  g_clockCount = Force ? 0 : g_clockCount - 1;
  if (g_clockCount <= 0) {
    // Keeps a surplus StopClock from leaving -1 behind, which would make the next StartClock reach
    // 0 and never show the busy cursor.
    g_clockCount = 0;
    if (auto h = CursorHandler()) h(false);
  }
  return g_clockCount;
}

int ClockCount() { return g_clockCount; }

void SetBusyCursorHandler(std::function<void(bool)> handler) { CursorHandler() = std::move(handler); }

// ----- Shell --------------------------------------------------------------------------------

ShellOpenHandler SetShellOpenHandler(ShellOpenHandler handler) {
  return std::exchange(ShellHandler(), std::move(handler));
}

bool ShellOpen(const std::string& url, std::string& error) {
  ShellOpenHandler h = ShellHandler();
  if (!h) {
    error = "RC=" + std::to_string(ENOSYS) + " no desktop is connected to open " + url;
    return false;
  }
  return h(url, error);
}

namespace {

// Keeps letters, digits, "-", ".", "_", "~" and the characters in keep; each other byte becomes
// "%" and two hexadecimal digits, so "a b" gives "a%20b". Multi-byte characters are encoded byte
// by byte.
std::string PercentEncode(std::string_view s, const char* keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string r;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The test for c being non-zero is needed because strchr also finds the terminating zero of
    // keep, which would let a zero byte through unencoded.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (c && std::strchr(keep, c))) {
      r += ch;
    } else {
      r += '%';
      r += kHex[c >> 4];
      r += kHex[c & 15];
    }
  }
  return r;
}

// The first `count` characters of a UTF-8 text.
std::string FirstChars(const std::string& s, size_t count) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < count) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length: 110 means 2 bytes, 1110 means 3 and
    // 11110 means 4. Any other byte counts as one character, so the loop always moves forward.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++n;
  }
  // An incomplete character at the end can push i past the text, so it is limited to the size.
  return s.substr(0, std::min(i, s.size()));
}

}  // namespace

void OpenWebPage(const std::string& Address) {
  std::string error;
  if (!ShellOpen("http://" + Address, error)) ShowMessage("Unable to start web browser. Error=" + error);
}

std::string MailToLink(const std::string& Body, const std::string& To, std::chrono::system_clock::time_point When) {
  std::string name, version;
  GetProductVersion(name, version);
  // The limit applies before line breaks are expanded and the text is encoded, so the finished
  // link can be much longer than 1,900 characters.
  std::string body = FirstChars(Body, 1900);
  // Line breaks in a mail link are CR LF pairs.
  std::string crlf;
  // A CR LF pair is taken as one break, and a lone CR or LF becomes a pair, so "a\nb" ends up as
  // "a%0D%0Ab" in the link.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
      crlf += "\r\n";
      ++i;
    } else if (body[i] == '\n' || body[i] == '\r') {
      crlf += "\r\n";
    } else {
      crlf += body[i];
    }
  }
  std::string subject = name + " " + version + " " + FormatStampTime(When);
  // The "@" stays readable in the address. In the subject and body, "&", "?" and "=" are encoded,
  // so text from the user cannot start another field of the link.
  return "mailto:" + PercentEncode(To, "@") + "?Subject=" + PercentEncode(subject, "") +
         "&body=" + PercentEncode(crlf, "");
}

void SendMailTo(const std::string& Body, const std::string& To) {
  std::string error;
  if (!ShellOpen(MailToLink(Body, To), error)) ShowMessage("Unable to start Internet mail client. Error=" + error);
}

bool ShellToDisplayPdf(const std::string& FileName) {
  // A blank name or another extension is a mistake in the calling code and throws; a file that is
  // not there is an ordinary event, shown to the user with false as the result.
  if (Trim(FileName).empty()) throw std::logic_error("KwUtil.ShellToDisplayPdf: FileName is blank");
  if (ExtractFileExtUpper(FileName) != "PDF") throw std::logic_error("KwUtil.ShellToDisplayPdf: FileExt must be PDF");
  std::error_code ec;
  if (!fs::is_regular_file(FileName, ec)) {
    ShowMessage("Cannot find file=" + FileName);
    return false;
  }
  std::string url = "file://" + PercentEncode(fs::absolute(FileName, ec).lexically_normal().string(), "/");
  std::string error;
  if (!ShellOpen(url, error)) {
    ShowMessage("Unable to display File=" + FileName + ".  Error=" + error);
    return false;
  }
  return true;
}

// ----- Facts about the machine -------------------------------------------------------------

std::string GetComputerName16() {
  char buf[256] = {0};
  // One byte is held back and the buffer is zero-filled, because gethostname need not terminate a
  // name that it had to cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf).substr(0, 15);
}

std::string GetWindowsUserName() {
  std::string name;
  // The account database comes first, by the real user id; the environment variable serves when
  // that id has no entry.
  if (passwd* pw = getpwuid(getuid())) name = pw->pw_name;
  else if (const char* u = std::getenv("USER")) name = u;
  return name.substr(0, 49);
}

std::string GetWindowsDir() { return "/"; }

static std::string& TitleText() {
  static std::string t;
  return t;
}

std::string ApplicationTitle() {
  // Until a title is set, or after it is set to an empty text, the product name stands in.
  if (!TitleText().empty()) return TitleText();
  std::string name, version;
  GetProductVersion(name, version);
  return name;
}

void SetApplicationTitle(const std::string& Title) { TitleText() = Title; }

void SetProductInfo(const std::string& Name, const std::string& Version) {
  g_productName = Name;
  // Passing an empty Version brings back the number from the build.
  g_productVersion = Version;
}

void GetProductVersion(std::string& Name, std::string& Version) {
  Name = g_productName;
  if (g_productVersion.empty()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d.%d.%d", KW_VERSION_MAJOR, KW_VERSION_MINOR, KW_VERSION_PATCH);
    Version = buf;
  } else {
    Version = g_productVersion;
  }
}

namespace {
std::string MachineString(const char* name) {
  try {
    auto v = reg::GetValue(reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name);
    // The text ends at the first zero character if the stored data holds one; otherwise find
    // returns npos and the whole value is kept. Other value types, a missing value and registry
    // errors all give an empty text.
    if (v && v->type == reg::ValueType::String) return v->data.substr(0, v->data.find('\0'));
  } catch (const std::exception&) {
  }
  return std::string();
}
}  // namespace

std::string GetRegisteredOwner() { return MachineString("RegisteredOwner"); }
std::string GetRegisteredOrganization() { return MachineString("RegisteredOrganization"); }

std::string WindowsPlatformName() {
  utsname u{};
  if (uname(&u) != 0) return std::string();
  return u.sysname;
}

std::string FormatStampTime(std::chrono::system_clock::time_point When) {
  // Fixed English tables keep the text independent of the locale. The indexes come straight from
  // std::tm, where Sunday and January are 0.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(When);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // Shows local time to the minute. The blank at the end belongs to the format, and MailToLink
  // carries it into the subject.
  std::snprintf(buf, sizeof buf, "%02d:%02d %s %s %02d, %04d ", tm.tm_hour, tm.tm_min, kDays[tm.tm_wday],
                kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
  return buf;
}

}  // namespace kw
