// The error codes of HLAE's installation and launch. Functions of hlae_install.h and
// game_launch.h answer a typed `HlaeError`; the movie job turns it into its camelCase code with
// `hlae_error_code`.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/coded_result.h"

namespace zentrova::movie {

enum class HlaeError : std::uint8_t {
  failed,           // "hlaeFailed"
  hash_mismatch,    // "hlaeHashMismatch"
  download_failed,  // "hlaeDownloadFailed"
  cancelled,        // "cancelled"
  digest_missing,   // "hlaeDigestMissing": the built-in release has no digest configured
};

std::string_view hlae_error_code(HlaeError error);

// A value or an HlaeError.
template <class T>
using HlaeResult = CodedResult<T, HlaeError>;
using HlaeStatus = CodedResult<void, HlaeError>;

}  // namespace zentrova::movie
