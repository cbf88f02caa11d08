/*
 * Stores, reads and removes passwords through libsecret's blocking calls, with one attribute,
 * setting, holding the key that finds an entry again. The public functions share the schema and
 * pass failures to Unavailable, which turns the GError into an exception and frees it.
 */
#include "KwSecret.h"

#include <libsecret/secret.h>

namespace kw::secret {
namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.kws.Setting",
      SECRET_SCHEMA_NONE,
      {
          {"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes over `error`, which may be null; its text is copied into the message before it is freed.
[[noreturn]] void Unavailable(GError* error, const char* what) {
  std::string msg = std::string("The password cannot be ") + what +
                    ": no desktop keyring (secret service) is running";
  if (error) {
    msg += " (" + std::string(error->message) + ")";
    g_error_free(error);
  }
  throw ESecretUnavailable(msg);
}

}  // namespace

void Store(const std::string& Key, const std::string& Label, const std::string& Secret) {
  GError* error = nullptr;
  // The list of attribute pairs ends with a null name.
  gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, Label.c_str(), Secret.c_str(),
                                           nullptr, &error, "setting", Key.c_str(), nullptr);
  if (!ok || error) Unavailable(error, "stored");
}

std::optional<std::string> Lookup(const std::string& Key) {
  GError* error = nullptr;
  gchar* pw = secret_password_lookup_sync(Schema(), nullptr, &error, "setting", Key.c_str(), nullptr);
  if (error) Unavailable(error, "read");
  // Null without an error means that nothing is stored under the key.
  if (!pw) return std::nullopt;
  std::string r(pw);
  secret_password_free(pw);
  return r;
}

bool Clear(const std::string& Key) {
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(Schema(), nullptr, &error, "setting", Key.c_str(), nullptr);
  if (error) Unavailable(error, "removed");
  return removed != FALSE;
}

}  // namespace kw::secret
