/*
 * Creates the studio's three states, hands them to the app and installs an exit handler that shuts
 * the proxies down before aborting open exports.
 */
#include "studio/register.h"

#include <memory>

#include "studio/export_stream.h"
#include "studio/proxy_cache.h"
#include "studio/studio_media.h"

namespace zentrova::studio {

void register_studio_states(const host::App& app) {
  auto exports = std::make_shared<StudioExports>();
  auto proxies = std::make_shared<Proxies>();
  app.manage(exports);
  app.manage(proxies);
  app.manage(std::make_shared<StudioMedia>());
  // Weak pointers: a state already released is skipped.
  app.on_exit([p = std::weak_ptr<Proxies>(proxies), e = std::weak_ptr<StudioExports>(exports)](int) {
    if (auto proxies_now = p.lock()) proxies_now->shutdown();
    if (auto exports_now = e.lock()) exports_now->abort_all();
  });
}

}  // namespace zentrova::studio
