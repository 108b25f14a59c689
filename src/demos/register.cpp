/*
 * Creates the demo state, hands it to the app, and on exit raises its closing flag unless the
 * state is already gone.
 */
#include "demos/register.h"

#include <memory>

#include "demos/demo_movie.h"

namespace zentrova::demos {

void register_demo_states(const host::App& app) {
  auto movie = std::make_shared<DemoMovie>();
  app.manage(movie);
  app.on_exit([weak = std::weak_ptr<DemoMovie>(movie)](int) {
    if (auto m = weak.lock()) m->closing = true;
  });
}

}  // namespace zentrova::demos
