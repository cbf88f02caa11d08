#pragma once
// Settings of both programs in the current user's hive (kwregistry). Every read falls back to the
// section shared with the club-management product, "\Software\KWS\Fairwick", and then to the
// caller's default; writes go only where the caller says. A key path may begin with "\"; a
// trailing "\" is removed before a key is opened for a single value.
//
// The six value routines catch every error (a value of the wrong type, a damaged or unwritable
// settings file): they show the fatal prompt "KwRegs.<routine>: BYPASS Err=" + the error, then a
// read returns its default and a write is dropped.
#include <cstdint>
#include <string>
#include <vector>

#include "KwRegistry.h"

namespace kw {

inline constexpr const char* KwSharedSection = "\\Software\\KWS\\Fairwick";

int32_t GetRegInteger(const std::string& Key, const std::string& Name, int32_t Default);
bool GetRegBoolean(const std::string& Key, const std::string& Name, bool Default);
std::string GetRegString(const std::string& Key, const std::string& Name, const std::string& Default);
void PutRegInteger(const std::string& Key, const std::string& Name, int32_t Value);
void PutRegBoolean(const std::string& Key, const std::string& Name, bool Value);
void PutRegString(const std::string& Key, const std::string& Name, const std::string& Value);

// Sub-key names of Key (empty when it cannot be opened).
void GetRegKeyNames(std::vector<std::string>& List, const std::string& Key);
// Whether Key (or Key + "\" + SubKey) exists.
bool RegKeyExists(const std::string& Key, const std::string& SubKey = std::string());

// A list key: value names are the items, each with a 32-bit integer.
struct TIntegerListItem {
  std::string Text;
  int32_t Value = 0;
  bool operator==(const TIntegerListItem&) const = default;
};
using TRegIntegerList = std::vector<TIntegerListItem>;

// Replaces Key with exactly the items of List in one atomic write (a crash leaves the old or the
// new list, never an empty key); a null List only deletes the key.
void PutRegIntegerList(const std::string& Key, const TRegIntegerList* List);
void PutRegIntegerList(const std::string& Key, const TRegIntegerList& List);
// Fills List with the items of Key in stored order; false (List empty) when the key is missing.
// A value that is not an integer throws reg::ERegistryException.
bool GetRegIntegerList(const std::string& Key, TRegIntegerList& List);

// The base of the settings objects: values under BaseKey + "\" + Section (BaseKey itself for an
// empty Section), through the routines above.
class TKwReg {
 public:
  explicit TKwReg(std::string BaseKey);
  virtual ~TKwReg() = default;

  std::string BaseKey;

  bool GetBoolean(const std::string& Section, const std::string& Name, bool Default) const;
  int32_t GetInteger(const std::string& Section, const std::string& Name, int32_t Default) const;
  std::string GetString(const std::string& Section, const std::string& Name, const std::string& Default) const;
  void PutBoolean(const std::string& Section, const std::string& Name, bool Value) const;
  void PutInteger(const std::string& Section, const std::string& Name, int32_t Value) const;
  void PutString(const std::string& Section, const std::string& Name, const std::string& Value) const;

 protected:
  std::string KeyOf(const std::string& Section) const;
};

}  // namespace kw
