#include "platform/secret_store.h"

#include <libsecret/secret.h>

namespace zentrova::platform {

namespace {

const SecretSchema* schema() {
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

Error take(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return error(text);
}

}  // namespace

Result<std::optional<std::string>> secret_get(const SecretEntry& entry) {
  GError* err = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &err, "service", entry.service.c_str(), "account",
                                             entry.account.c_str(), nullptr);
  if (err) return take(err, "secret lookup failed");
  if (!value) return std::optional<std::string>{};
  std::string out = value;
  secret_password_free(value);
  return std::optional<std::string>{std::move(out)};
}

Status secret_set(const SecretEntry& entry, const std::string& secret) {
  GError* err = nullptr;
  const std::string label = entry.service + " " + entry.account;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                           &err, "service", entry.service.c_str(), "account",
                                           entry.account.c_str(), nullptr);
  if (!ok || err) return take(err, "secret store failed");
  return {};
}

Status secret_delete(const SecretEntry& entry) {
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "service", entry.service.c_str(), "account",
                             entry.account.c_str(), nullptr);
  if (err) return take(err, "secret delete failed");
  return {};
}

}  // namespace zentrova::platform
