// "demo_movie_avatars": the full-size Steam avatar URL of each requested player, from the XML
// form of the player's community profile ("https://steamcommunity.com/profiles/<id>/?xml=1",
// 4 s per request, at most 256 KiB, no redirects). Only URLs on Steam's static content servers
// are answered. Found URLs are cached for the rest of the run; failures leave no trace.
//
// The profile requests of every call go through the state's lookups (`DemoMovie::avatar_lookups`,
// avatar_lookups.h): at most 8 at once on threads of their own, the others waiting their turn. A
// call is answered by one time-out (the profile request's) however many ids it asks for and
// whatever its requests are doing: those not started by then are not made and those still
// running are cancelled, so those ids are missing from its answer (and asked again by a later
// call).
//
// Threads: `fetch_avatars` never waits for a request; it answers through its reply, on a lookup
// thread, on the lookups' timer thread, or at once on the caller's when nothing is to be fetched.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demos/demo_movie.h"

namespace zentrova::demos {

inline constexpr std::string_view kCommunityHost = "steamcommunity.com";
inline constexpr std::string_view kAvatarDomain = "steamstatic.com";
inline constexpr std::uint64_t kMaxProfileBytes = 256 * 1024;

// Exactly 17 ASCII digits.
bool is_steam_id64(std::string_view text);

// The avatar URL in a profile page, when it is an https URL on the static content servers.
std::optional<std::string> avatar_from_profile_xml(std::string_view text);

// Id -> URL for every requested id whose avatar is cached or could be fetched in time, handed to
// `reply` once. The fetched ones join the cache before the reply.
using AvatarReply = std::function<void(std::map<std::string, std::string> found)>;
void fetch_avatars(DemoMovie& movie, const std::vector<std::string>& ids, AvatarReply reply);

}  // namespace zentrova::demos
