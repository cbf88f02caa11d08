#pragma once
// The folders the programs read and write, after the XDG base-directory rules. Tests point the
// XDG variables at a private temporary folder.
#include <string>

namespace kw {

// Without HOME, "~" is the private folder "kws-home-<uid>" of the shared temporary folder ($TMPDIR,
// else /tmp); without XDG_RUNTIME_DIR the runtime folder is "kws-runtime-<uid>" there. Such a
// folder is created with mode 0700 and used only while it is a folder of the user with mode 0700;
// else these calls throw std::runtime_error with a message that says why.
std::string ConfigHome();   // $XDG_CONFIG_HOME, else ~/.config
std::string DataHome();     // $XDG_DATA_HOME, else ~/.local/share
std::string CacheHome();    // $XDG_CACHE_HOME, else ~/.cache
std::string RuntimeDir();   // $XDG_RUNTIME_DIR, else a private folder under /tmp
std::string ExecutableDir();
// The mail store's folder unless the settings name another: $KWS_MAIL_ROOT, else
// DataHome()/kws/Mail.
std::string DefaultMailStoreRoot();
// The address book's folder of vCards unless the settings name another: $KWS_CONTACTS_ROOT, else
// DataHome()/kws/Contacts.
std::string DefaultContactsRoot();
// Read-only program data (help, tips, Draftwell's template): $KWS_SHARE_DIR, else share/kws
// beside the executable's folder (installed layout), else the source tree's share/kws.
std::string ShareDir();

// Creates a folder and its parents (mode 0700 for new ones when privateDir); throws on failure.
void MakeDirs(const std::string& path, bool privateDir = false);

}  // namespace kw
