#pragma once
// Passwords kept by the desktop's secret service (the freedesktop Secret Service over D-Bus, as
// the desktop keyring provides it). Nothing here ever writes a secret to a file of ours. Without
// a running secret service every call throws ESecretUnavailable with a plain explanation.
#include <optional>
#include <stdexcept>
#include <string>

namespace kw::secret {

class ESecretUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stores Secret under Key (replacing an earlier one); Label is what the keyring shows.
void Store(const std::string& Key, const std::string& Label, const std::string& Secret);
// The secret stored under Key, or nullopt when there is none.
std::optional<std::string> Lookup(const std::string& Key);
// Removes the secret under Key; false when there was none.
bool Clear(const std::string& Key);

}  // namespace kw::secret
