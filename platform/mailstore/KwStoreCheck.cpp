/*
 * Checks settings by looking at the file system and the search path, and puts the first obstacle
 * found into a sentence for the user. Both folder checks start with FullFolderPath, which lets a
 * missing folder pass, and then decide for themselves what a missing one means. The command check
 * splits the setting, resolves its program through FindProgram and hands back the arguments with
 * the full path in front. Nothing is created or run, so an answer holds only for the moment of the
 * call.
 */
#include "KwStoreCheck.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "KwMapi.h"

namespace kw::mapi {
namespace fs = std::filesystem;

namespace {

bool IsDir(const fs::path& p) {
  // The error_code overload does not throw; a path that cannot be examined counts as no folder.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Making an entry in a folder takes both rights: write to change it and execute to pass through
// it.
bool MayWrite(const fs::path& p) { return access(p.c_str(), W_OK | X_OK) == 0; }

// "" when the folder is a full path and names no file; else what is wrong.
std::string FullFolderPath(const std::string& dir, const std::string& what) {
  if (dir.empty() || dir[0] != '/') return "The " + what + " must be a full path, beginning with \"/\": " + dir;
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) return "The " + what + " " + dir + " is a file, not a folder.";
  return {};
}

}  // namespace

// Accepts three states: a folder still to be made, a whole Maildir, and an empty folder. One or
// two of the three sub-folders is refused, as is a folder with other contents.
std::string CheckMailRoot(const std::string& dir) {
  if (auto why = FullFolderPath(dir, "mailbox folder"); !why.empty()) return why;
  const fs::path root(dir);
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    // Made at the first logon: its nearest existing folder must be one the user may write in.
    fs::path p = root;
    while (p.has_parent_path() && p != p.parent_path() && !fs::exists(p, ec)) p = p.parent_path();
    // For /home/u/Mail/work with only /home/u present, the climb ends at /home/u, and that folder
    // is tested. If it ends at a file, IsDir refuses it.
    if (!IsDir(p) || !MayWrite(p))
      return "The mailbox folder " + dir + " does not exist, and it cannot be made in " + p.string() + ".";
    return {};
  }
  std::string missing;
  int have = 0;
  // With only "cur" present, have is 1 and missing reads "new, tmp".
  for (const char* sub : {"cur", "new", "tmp"}) {
    if (IsDir(root / sub)) ++have;
    else missing += std::string(missing.empty() ? "" : ", ") + sub;
  }
  if (have == 3) {
    // The empty name stands for the mailbox folder itself, which is tested before its three
    // sub-folders.
    for (const char* sub : {"", "cur", "new", "tmp"})
      if (!MayWrite(root / sub)) return "You may not write in the mailbox " + (root / sub).string() + ".";
    return {};
  }
  if (have > 0) return "The mailbox folder " + dir + " is not a whole Maildir: it has no " + missing + " folder.";
  if (!fs::is_empty(root, ec))
    return "The folder " + dir +
           " is not a Maildir (it has no cur, new and tmp folders) and is not empty: choose a Maildir or an "
           "empty folder.";
  if (!MayWrite(root)) return "You may not write in the folder " + dir + ".";
  return {};
}

// The first fitting file ends the search, so a large tree is walked in full only when it holds
// none.
std::string CheckContactsRoot(const std::string& dir) {
  if (auto why = FullFolderPath(dir, "contacts folder"); !why.empty()) return why;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return "The contacts folder " + dir + " does not exist.";
  // Reading lists the names and execute opens what is below them; the search needs both.
  if (access(dir.c_str(), R_OK | X_OK) != 0) return "You may not read the contacts folder " + dir + ".";
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string ext = p.extension().string();
    // The extension is compared in lower case, so "A.VCF" counts too.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".vcf" && p.filename().string()[0] != '.' && it->is_regular_file(ec)) return {};
  }
  return "The contacts folder " + dir + " holds no vCard files (.vcf), neither in it nor in its sub-folders.";
}

std::string FindProgram(const std::string& program) {
  if (program.empty()) return {};
  auto runnable = [](const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
  };
  // A name with "/" is never looked up on the path, and a relative one such as "bin/prog" is
  // refused, as its meaning would change with the working directory.
  if (program.find('/') != std::string::npos) return program[0] == '/' && runnable(program) ? program : std::string();
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty and relative entries are passed over for the same reason: in ":bin:/usr/bin" only
    // /usr/bin is tried. The first match wins.
    if (!dir.empty() && dir[0] == '/' && runnable(dir + "/" + program)) return dir + "/" + program;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

TCommandCheck CheckSubmitCommand(const std::string& setting) {
  TCommandCheck r;
  size_t quotes = 0;
  for (char c : setting) quotes += c == '"';
  // An odd count means one quote is left open, and this is tested before splitting because the
  // split list no longer shows it.
  if (quotes % 2) {
    r.problem = "The submission command has a double quote that is not closed: " + setting;
    return r;
  }
  std::vector<std::string> argv = SplitCommandLine(setting);
  if (argv.empty()) argv = DefaultSessionOptions().sendmailCommand;
  // This refers to argv[0] itself, so the messages below must be built before argv[0] is replaced
  // by the path found.
  const std::string& program = argv[0];
  if (program.find('/') != std::string::npos && program[0] != '/') {
    r.problem = "The submission command must be a program name found on the path or a full path: " + program;
    return r;
  }
  const std::string found = FindProgram(program);
  if (found.empty()) {
    r.problem = program[0] == '/' ? "The submission command " + program + " is not a program you may run."
                                  : "The submission command " + program + " is not found on the path.";
    return r;
  }
  argv[0] = found;
  r.argv = std::move(argv);
  return r;
}

std::string ShowCommand(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    // An empty argument is quoted too, or it would vanish from the line: {"prog", "a b", ""} shows
    // as prog "a b" "".
    out += a.empty() || a.find_first_of(" \t") != std::string::npos ? "\"" + a + "\"" : a;
  }
  return out;
}

}  // namespace kw::mapi
