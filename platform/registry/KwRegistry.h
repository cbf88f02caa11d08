#pragma once
// The settings hive: keys and typed values kept in a text file in the REGEDIT4 format
//
//   REGEDIT4
//
//   [HKEY_CURRENT_USER\Software\KWS\Quillmast]
//   "EmailNbrConnections"=dword:00000004
//   "EmailAddress"="secretary@club.test"
//
// The current user's hive is the file $KWS_REGISTRY, else $XDG_CONFIG_HOME/kws/user.reg; the
// machine hive (HKEY_LOCAL_MACHINE) is $KWS_MACHINE_REGISTRY, else $XDG_CONFIG_HOME/kws/machine.reg.
// A missing file is an empty hive.
//
// Every change locks the hive (an exclusive lock on "<file>.lock"), reads the file afresh, applies
// the change and replaces the file atomically, so two processes writing at once lose nothing and a
// crash never leaves a half-written hive. Reads use the copy in memory as long as the file on disk
// is the same one; a file replaced by another process is read again at the next call.
//
// Key paths are separated by "\"; a leading or trailing "\" is ignored. Key and value names are
// compared without regard to letter case (ASCII) and keep the case they were created with. Value
// names keep their order of creation; sub-keys are listed in alphabetical order.
//
// Strings are UTF-8. In the file, a string value escapes "\" as \\, a double quote as \", carriage
// return as \r, line feed as \n and NUL as \0, so that every value stays on one line.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw::reg {

enum class Root { CurrentUser, LocalMachine };

// The registry's data types; values of types other than string and DWORD are kept as raw bytes
// (hex(N): in the file) so that nothing written by someone else is lost.
enum class ValueType : uint32_t {
  None = 0,
  String = 1,
  ExpandString = 2,
  Binary = 3,
  DWord = 4,
  MultiString = 7,
};

struct Value {
  ValueType type = ValueType::None;
  uint32_t dword = 0;   // DWord
  std::string data;     // String and ExpandString: the text; other types: the raw bytes

  static Value DWord(uint32_t v) { return Value{ValueType::DWord, v, {}}; }
  static Value String(std::string s) { return Value{ValueType::String, 0, std::move(s)}; }
  bool operator==(const Value&) const = default;
};

using NamedValue = std::pair<std::string, Value>;

// A hive file that cannot be read or parsed, or a change that cannot be written.
class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file behind a hive (looked up at each call, so tests may point it elsewhere).
std::string HivePath(Root root);
// "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
const char* RootName(Root root);

// Reading. A missing key or value is no error; a hive that cannot be read throws.
bool KeyExists(Root root, std::string_view key);
std::optional<Value> GetValue(Root root, std::string_view key, std::string_view name);
std::vector<std::string> SubKeyNames(Root root, std::string_view key);
// The values of a key in their stored order; nullopt when the key does not exist.
std::optional<std::vector<NamedValue>> Values(Root root, std::string_view key);

// Writing. A key path that is not valid (an empty part, as in "A\\B", or no part at all) makes
// the call return false without writing; a hive that cannot be written throws.
bool CreateKey(Root root, std::string_view key);
bool SetValue(Root root, std::string_view key, std::string_view name, const Value& value);
bool DeleteValue(Root root, std::string_view key, std::string_view name);
// Deletes a key with all its sub-keys; false when it did not exist.
bool DeleteKey(Root root, std::string_view key);
// Deletes the key with everything under it and, when `values` is given, creates it again holding
// exactly those values, in one replacement of the file: no reader ever sees the key missing or
// half filled, and a crash leaves either the old or the new key.
bool ReplaceKey(Root root, std::string_view key, const std::vector<NamedValue>* values);

// Text form of the hive and its parser (used by the store and by its tests).
struct HiveKey {
  std::string path;                 // with the root name: HKEY_CURRENT_USER\Software\KWS
  std::vector<NamedValue> values;
};
std::vector<HiveKey> ParseHiveText(std::string_view text, const std::string& fileNameForErrors);
std::string FormatHiveText(const std::vector<HiveKey>& keys);

}  // namespace kw::reg
