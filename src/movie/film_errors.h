// The error codes of filming: the game console, the shots and the encodes. Functions of
// console.h, filming.h and the encoders answer a typed `FilmError`; the movie job turns it into
// its camelCase code with `film_error_code`.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/coded_result.h"

namespace zentrova::movie {

enum class FilmError : std::uint8_t {
  cancelled,         // "cancelled": the job's cancel token is set
  cs2_not_started,   // "cs2NotStarted": no console, a failed write, or the console closed
  console_failed,    // "consoleFailed": a command got no answer in time
  record_failed,     // "recordFailed": a seek not confirmed, takes missing, an unusable value
  record_timed_out,  // "recordTimedOut": a shot did not end in time
  encode_failed,     // "encodeFailed": ffmpeg could not make a shot or the movie
  nothing_to_film,   // "nothingToFilm": a round movie without a span
};

std::string_view film_error_code(FilmError error);

template <class T>
using FilmResult = CodedResult<T, FilmError>;
using FilmStatus = CodedResult<void, FilmError>;

}  // namespace zentrova::movie
