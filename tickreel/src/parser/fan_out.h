#pragma once
// Raising a hook on the observers that asked for it, in registration order.
#include <algorithm>

#include "tickreel/parser/parser.h"

namespace tickreel {

// Calls hook(observer) for each observer whose mask has the bit; the first error stops the walk and
// comes back as "Other".
template <class Hook>
Status fan_out(DemoParser& parser, ObserverInterests bit, Hook&& hook) {
  if ((parser.interests & bit) == 0) return {};
  const std::size_t n = std::min(parser.observers.size(), parser.observer_interests.size());
  for (std::size_t i = 0; i < n; ++i) {
    if ((parser.observer_interests[i] & bit) == 0) continue;
    HookResult result = hook(*parser.observers[i]);
    if (result) return TickreelError::other(std::move(*result));
  }
  return {};
}

}  // namespace tickreel
