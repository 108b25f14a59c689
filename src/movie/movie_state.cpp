#include "movie/movie_state.h"

namespace zentrova::movie {

void register_movie_states(const host::App& app) { app.manage(std::make_shared<MovieState>()); }

}  // namespace zentrova::movie
