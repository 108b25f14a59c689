/*
 * Reads, stores and deletes the session token under one fixed credential-store entry; passing an
 * empty optional to session_token_set deletes the entry instead of storing anything.
 */
#include "shell/session_token.h"

namespace zentrova::shell {

platform::SecretEntry session_token_entry() { return {"com.quillbrook.zentrova", "session-token"}; }

Result<std::optional<std::string>> session_token_get() { return platform::secret_get(session_token_entry()); }

Status session_token_set(const std::optional<std::string>& token) {
  if (token) return platform::secret_set(session_token_entry(), *token);
  return platform::secret_delete(session_token_entry());
}

}  // namespace zentrova::shell
