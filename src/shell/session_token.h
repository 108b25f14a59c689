// The sign-in session token in the credential store: service "com.quillbrook.zentrova",
// account "session-token".
//
// Threads: any (short blocking calls to the Secret Service).
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "platform/secret_store.h"

namespace zentrova::shell {

platform::SecretEntry session_token_entry();

Result<std::optional<std::string>> session_token_get();
// A token stores it; nothing deletes the entry (a missing entry is no error).
Status session_token_set(const std::optional<std::string>& token);

}  // namespace zentrova::shell
