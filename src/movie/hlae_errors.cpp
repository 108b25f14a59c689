/*
 * Maps each HlaeError to the code that the movie job reports; a value outside the enumerators
 * falls through to "hlaeFailed".
 */
#include "movie/hlae_errors.h"

namespace zentrova::movie {

std::string_view hlae_error_code(HlaeError error) {
  switch (error) {
    case HlaeError::failed: return "hlaeFailed";
    case HlaeError::hash_mismatch: return "hlaeHashMismatch";
    case HlaeError::download_failed: return "hlaeDownloadFailed";
    case HlaeError::cancelled: return "cancelled";
    case HlaeError::digest_missing: return "hlaeDigestMissing";
  }
  return "hlaeFailed";
}

}  // namespace zentrova::movie
