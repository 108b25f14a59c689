// MovieState: the movie maker's state object, registered at start-up beside the demo library's
// `DemoMovie` (whose `last_summary` the movie commands read) and reached through the application
// handle. Each field has a mutex of its own (`demos::Guarded`).
//
// Threads: any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "demos/demo_movie.h"
#include "host/app.h"
#include "movie/lines.h"

namespace zentrova::movie {

// The kill lines of the last demo a movie command asked for.
struct CachedKillLines {
  std::string demo_id;
  std::shared_ptr<const KillLines> lines;  // never changed once cached
};

class MovieState {
 public:
  // One demo's kill lines. `load_demo_kills` holds this lock while it reads a new demo's lines
  // (the one lock of these states held across file work), so commands that ask for one demo at
  // the same time read it once.
  demos::Guarded<std::optional<CachedKillLines>> kill_lines;
};

void register_movie_states(const host::App& app);

}  // namespace zentrova::movie
