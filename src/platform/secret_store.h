// The credential store: secrets kept by the Secret Service (libsecret), each selected by a
// service and an account name.
//
// Threads: any; each call is a short blocking D-Bus exchange.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"

namespace zentrova::platform {

struct SecretEntry {
  std::string service;
  std::string account;
};

// The stored secret, or nothing when no entry exists.
Result<std::optional<std::string>> secret_get(const SecretEntry& entry);
// Creates or replaces the entry.
Status secret_set(const SecretEntry& entry, const std::string& secret);
// Deletes the entry; a missing entry is no error.
Status secret_delete(const SecretEntry& entry);

}  // namespace zentrova::platform
