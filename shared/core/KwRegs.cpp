/*
 * Reads and writes the current user's settings as integers, booleans and strings on top of the reg
 * store. A single-value read looks under the given key, then under the shared section, and falls
 * back to the caller's default; a write goes to the given key alone. Errors in these calls pass
 * through Bypass and end in a prompt, whereas the integer lists let them reach the caller. TKwReg
 * adds a base key and forwards to the free functions.
 */
#include "KwRegs.h"

#include <exception>

#include "KwUtil.h"

namespace kw {
namespace {

using reg::Root;
using reg::Value;
using reg::ValueType;

std::string NoTrailingBackslash(std::string key) {
  if (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

// The value under Key, else under the shared section; nullopt when neither has it.
std::optional<Value> Lookup(const std::string& Key, const std::string& Name) {
  std::string key = NoTrailingBackslash(Key);
  // The fallback depends on the name being absent, not on its type: a value of the wrong type
  // under Key is still returned and fails later in AsInteger or AsString, even if the shared
  // section holds a good one.
  if (auto v = reg::GetValue(Root::CurrentUser, key, Name)) return v;
  return reg::GetValue(Root::CurrentUser, KwSharedSection, Name);
}

[[noreturn]] void WrongType(const std::string& Name) {
  throw reg::ERegistryException("Invalid data type for '" + Name + "'");
}

int32_t AsInteger(const Value& v, const std::string& Name) {
  if (v.type != ValueType::DWord) WrongType(Name);
  // The stored 32 bits are read as signed, the reverse of PutRegInteger: -1 is stored as
  // 4294967295 and comes back as -1.
  return static_cast<int32_t>(v.dword);
}

std::string AsString(const Value& v, const std::string& Name) {
  if (v.type != ValueType::String && v.type != ValueType::ExpandString) WrongType(Name);
  // The text ends at the first NUL. Without one, find gives npos and substr keeps everything.
  return v.data.substr(0, v.data.find('\0'));
}

// Runs one value routine; any error becomes the routine's fatal prompt, after which the
// routine goes on (a read with its default, a write dropped).
template <typename F>
void Bypass(const char* routine, F&& f) {
  try {
    f();
  } catch (const EAbort&) {
    throw;
  } catch (const std::exception& e) {
    FatalPrompt(std::string("KwRegs.") + routine + ": BYPASS Err=" + e.what());
  }
}

void Put(const char* routine, const std::string& Key, const std::string& Name, const Value& v) {
  Bypass(routine, [&] { reg::SetValue(Root::CurrentUser, NoTrailingBackslash(Key), Name, v); });
}

}  // namespace

int32_t GetRegInteger(const std::string& Key, const std::string& Name, int32_t Default) {
  int32_t result = Default;
  Bypass("GetRegInteger", [&] {
    // Assigned only once the conversion has succeeded, so after an error the result is still
    // Default.
    if (auto v = Lookup(Key, Name)) result = AsInteger(*v, Name);
  });
  return result;
}

bool GetRegBoolean(const std::string& Key, const std::string& Name, bool Default) {
  bool result = Default;
  Bypass("GetRegBoolean", [&] {
    // Any non-zero number reads as true, not just the 1 that PutRegBoolean writes.
    if (auto v = Lookup(Key, Name)) result = AsInteger(*v, Name) != 0;
  });
  return result;
}

std::string GetRegString(const std::string& Key, const std::string& Name, const std::string& Default) {
  std::string result = Default;
  Bypass("GetRegString", [&] {
    if (auto v = Lookup(Key, Name)) result = AsString(*v, Name);
  });
  return result;
}

void PutRegInteger(const std::string& Key, const std::string& Name, int32_t Value) {
  // The parameter hides the type of the same name, but a name before "::" is looked up among types
  // and namespaces only, so this still means reg::Value.
  Put("PutRegInteger", Key, Name, Value::DWord(static_cast<uint32_t>(Value)));
}

void PutRegBoolean(const std::string& Key, const std::string& Name, bool Value) {
  Put("PutRegBoolean", Key, Name, Value::DWord(Value ? 1 : 0));
}

void PutRegString(const std::string& Key, const std::string& Name, const std::string& Value) {
  Put("PutRegString", Key, Name, Value::String(Value));
}

void GetRegKeyNames(std::vector<std::string>& List, const std::string& Key) {
  // Cleared before the read, so that a failure cannot leave the caller's old names in place.
  List.clear();
  try {
    List = reg::SubKeyNames(Root::CurrentUser, Key);
  } catch (const reg::ERegistryException&) {
    // a key that cannot be opened gives an empty list
  }
}

bool RegKeyExists(const std::string& Key, const std::string& SubKey) {
  std::string k = Key;
  if (!SubKey.empty()) {
    // Adds the separator only where it is needed: "\Software" and "\Software\" with the subkey
    // "KWS" both give "\Software\KWS".
    if (k.empty() || k.back() != '\\') k += "\\";
    k += SubKey;
  }
  try {
    return reg::KeyExists(Root::CurrentUser, k);
  } catch (const reg::ERegistryException&) {
    return false;
  }
}

// A null List and an empty one are different requests: null hands ReplaceKey no value list at all,
// an empty one hands it a list with no entries.
void PutRegIntegerList(const std::string& Key, const TRegIntegerList* List) {
  if (!List) {
    reg::ReplaceKey(Root::CurrentUser, Key, nullptr);
    return;
  }
  std::vector<reg::NamedValue> values;
  values.reserve(List->size());
  for (auto& item : *List) values.emplace_back(item.Text, Value::DWord(static_cast<uint32_t>(item.Value)));
  reg::ReplaceKey(Root::CurrentUser, Key, &values);
}

void PutRegIntegerList(const std::string& Key, const TRegIntegerList& List) { PutRegIntegerList(Key, &List); }

bool GetRegIntegerList(const std::string& Key, TRegIntegerList& List) {
  List.clear();
  auto values = reg::Values(Root::CurrentUser, Key);
  if (!values) return false;
  // Filled aside and moved over at the end. If one value is not a number, AsInteger throws and
  // List stays empty rather than half filled. The shared section is not consulted here.
  TRegIntegerList items;
  items.reserve(values->size());
  for (auto& [name, v] : *values) items.push_back({name, AsInteger(v, name)});
  List = std::move(items);
  return true;
}

// ----- TKwReg ------------------------------------------------------------------------------

TKwReg::TKwReg(std::string BaseKey_) : BaseKey(std::move(BaseKey_)) {}

std::string TKwReg::KeyOf(const std::string& Section) const {
  // With an empty Section the joined key ends in a backslash; removing it leaves BaseKey itself,
  // so values can also sit directly under the base.
  return NoTrailingBackslash(BaseKey + "\\" + Section);
}

bool TKwReg::GetBoolean(const std::string& Section, const std::string& Name, bool Default) const {
  return GetRegBoolean(KeyOf(Section), Name, Default);
}
int32_t TKwReg::GetInteger(const std::string& Section, const std::string& Name, int32_t Default) const {
  return GetRegInteger(KeyOf(Section), Name, Default);
}
std::string TKwReg::GetString(const std::string& Section, const std::string& Name, const std::string& Default) const {
  return GetRegString(KeyOf(Section), Name, Default);
}
void TKwReg::PutBoolean(const std::string& Section, const std::string& Name, bool Value) const {
  PutRegBoolean(KeyOf(Section), Name, Value);
}
void TKwReg::PutInteger(const std::string& Section, const std::string& Name, int32_t Value) const {
  PutRegInteger(KeyOf(Section), Name, Value);
}
void TKwReg::PutString(const std::string& Section, const std::string& Name, const std::string& Value) const {
  PutRegString(KeyOf(Section), Name, Value);
}

}  // namespace kw
