/*
 * At application exit, kills every game group the movie maker still runs.
 */
#include "movie/host_register.h"

#include "movie/game_launch.h"

namespace zentrova::movie {

void register_movie_host(const host::App& app) {
  app.on_exit([](int) { GameGroups::process().kill_all(); });
}

}  // namespace zentrova::movie
