// "demo_movie_avatars": the full-size Steam avatar URL of each requested player, from the XML
// form of the player's community profile ("https://steamcommunity.com/profiles/<id>/?xml=1",
// 4 s per request, at most 256 KiB, no redirects). Only URLs on Steam's static content servers
// are answered. Found URLs are cached for the rest of the run; failures leave no trace.
//
// The profile requests of every call share the state's queue (`DemoMovie::avatar_fetches`): at
// most 8 run at once, each on the blocking pool; the others wait their turn without a thread. A
// call ends by one time-out (the profile request's) however many ids it asks for: requests not
// started by then are not made and those still running are cancelled, so those ids are missing
// from its answer (and asked again by a later call).
//
// Threads: `fetch_avatars` blocks until its requests end (the command runs on the blocking
// pool, never on a task worker).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demos/demo_movie.h"
#include "host/app.h"

namespace zentrova::demos {

inline constexpr std::string_view kCommunityHost = "steamcommunity.com";
inline constexpr std::string_view kAvatarDomain = "steamstatic.com";
inline constexpr std::uint64_t kMaxProfileBytes = 256 * 1024;

// Exactly 17 ASCII digits.
bool is_steam_id64(std::string_view text);

// The avatar URL in a profile page, when it is an https URL on the static content servers.
std::optional<std::string> avatar_from_profile_xml(std::string_view text);

// Id -> URL for every requested id whose avatar is cached or could be fetched now.
std::map<std::string, std::string> fetch_avatars(const host::App& app, DemoMovie& movie,
                                                 const std::vector<std::string>& ids);

}  // namespace zentrova::demos
