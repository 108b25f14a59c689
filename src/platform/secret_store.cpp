/*
 * Wraps the Secret Service through libsecret's synchronous password calls. Every call uses the one
 * static schema and matches an entry by its service and account attributes. Each call turns a
 * GError into an Error through take.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include "platform/glib_ptr.h"

namespace zentrova::platform {

namespace {

const SecretSchema* schema() {
  // The attribute list ends with a null name, which libsecret uses to find its end.
  static const SecretSchema s = {
      "com.quillbrook.zentrova.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Uses the GError's message when there is one, else the fallback, so a failure that sets no GError
// still reports something.
Error take(const GErrorPtr& err, const char* fallback) {
  return error(err && err->message ? err->message : fallback);
}

// A secret as the keyring hands it over; wiped when freed.
using SecretText = Owned<gchar, &secret_password_free>;

}  // namespace

Result<std::optional<std::string>> secret_get(const SecretEntry& entry) {
  GError* raw_err = nullptr;
  SecretText value(secret_password_lookup_sync(schema(), nullptr, &raw_err, "service", entry.service.c_str(),
                                               "account", entry.account.c_str(), nullptr));
  GErrorPtr err(raw_err);
  if (err) return take(err, "secret lookup failed");
  // A lookup that finds nothing returns null without an error, which becomes the empty optional
  // and not a failure.
  if (!value) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(value.get())};
}

Status secret_set(const SecretEntry& entry, const std::string& secret) {
  GError* raw_err = nullptr;
  const std::string label = entry.service + " " + entry.account;
  // Stored in the default collection, labelled with the service and account joined by a space.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                           &raw_err, "service", entry.service.c_str(), "account",
                                           entry.account.c_str(), nullptr);
  GErrorPtr err(raw_err);
  if (!ok || err) return take(err, "secret store failed");
  return {};
}

Status secret_delete(const SecretEntry& entry) {
  GError* raw_err = nullptr;
  // The boolean result is dropped, so only a GError counts as failure.
  secret_password_clear_sync(schema(), nullptr, &raw_err, "service", entry.service.c_str(), "account",
                             entry.account.c_str(), nullptr);
  GErrorPtr err(raw_err);
  if (err) return take(err, "secret delete failed");
  return {};
}

}  // namespace zentrova::platform
