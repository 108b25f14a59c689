/*
 * Maps each FilmError to its camelCase code; a value outside the enumeration, possible only
 * through a cast, falls back to recordFailed.
 */
#include "movie/film_errors.h"

namespace zentrova::movie {

std::string_view film_error_code(FilmError error) {
  switch (error) {
    case FilmError::cancelled: return "cancelled";
    case FilmError::cs2_not_started: return "cs2NotStarted";
    case FilmError::console_failed: return "consoleFailed";
    case FilmError::record_failed: return "recordFailed";
    case FilmError::record_timed_out: return "recordTimedOut";
    case FilmError::encode_failed: return "encodeFailed";
    case FilmError::nothing_to_film: return "nothingToFilm";
  }
  return "recordFailed";
}

}  // namespace zentrova::movie
