/*
 * Fetches avatar URLs for Steam ids. fetch_avatars answers cached ids itself and hands uncached,
 * well-formed ids to the state's AvatarLookups. Each lookup job fetches one profile's XML through
 * a shared client. The reply adds the fresh URLs to the cache and then to the answer.
 * avatar_from_profile_xml accepts a URL only when it is https and its host is the avatar domain,
 * or a subdomain of it made of plain host-name characters.
 */
#include "demos/avatars.h"

#include <algorithm>
#include <memory>

#include "gsi/text.h"
#include "net/http_client.h"

namespace zentrova::demos {

namespace {

// The avatar URL of one player's profile, or nothing.
std::optional<std::string> fetch_avatar(const net::HttpClient& client, const std::string& id, const CancelToken& stop) {
  net::Request r;
  r.url = "https://" + std::string(kCommunityHost) + "/profiles/" + id + "/?xml=1";
  r.cancel = stop;
  net::HttpOutcome outcome = client.send(std::move(r));
  if (!outcome) return std::nullopt;  // no answer, time-out, cancelled, or a body over the limit
  const auto& head = outcome.response.head;
  if (head.status < 200 || head.status > 299) return std::nullopt;
  if (outcome.response.body.size() > kMaxProfileBytes) return std::nullopt;
  return avatar_from_profile_xml(gsi::utf8_lossy(outcome.response.body));
}

}  // namespace

bool is_steam_id64(std::string_view text) {
  return text.size() == 17 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> avatar_from_profile_xml(std::string_view text) {
  constexpr std::string_view kOpen = "<avatarFull><![CDATA[";
  constexpr std::string_view kClose = "]]></avatarFull>";
  const auto start = text.find(kOpen);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + kOpen.size();
  // The close marker is searched for only after the open one, so a stray close marker earlier in
  // the text is ignored.
  const auto end = text.find(kClose, from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view url = gsi::trim_unicode(text.substr(from, end - from));
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !url.starts_with(kScheme)) return std::nullopt;
  std::string_view host = url.substr(kScheme.size());
  host = host.substr(0, host.find('/'));
  // Accepts the domain itself or a subdomain. "cdn.steamstatic.com" passes, while
  // "evilsteamstatic.com" fails because the character before the suffix is not a dot.
  const bool on_domain = host == kAvatarDomain ||
                         (host.size() > kAvatarDomain.size() && host.ends_with(kAvatarDomain) &&
                          host[host.size() - kAvatarDomain.size() - 1] == '.');
  if (!on_domain) return std::nullopt;
  // Nothing but a host name: a user part ("a@b"), a query or fragment ("evil?.x", "evil#.x") or
  // a backslash would let a URL that ends in the domain lead to another host.
  const bool plain_name = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!plain_name) return std::nullopt;
  return std::string(url);
}

void fetch_avatars(DemoMovie& movie, const std::vector<std::string>& ids, AvatarReply reply) {
  std::map<std::string, std::string> result;
  movie.avatar_cache.with([&](const auto& cache) {
    for (const auto& id : ids)
      if (auto it = cache.find(id); it != cache.end()) result[id] = it->second;
  });
  std::vector<std::string> missing;
  for (const auto& id : ids)
    if (!result.contains(id) && is_steam_id64(id)) missing.push_back(id);
  if (missing.empty()) {
    reply(std::move(result));
    return;
  }

  net::ClientOptions o;
  // Redirects are refused and bodies are capped at the profile limit. The same timeout also serves
  // as the whole call's time limit below.
  o.max_redirects = 0;
  o.timeout = movie.options.avatar_timeout;
  o.max_body_bytes = kMaxProfileBytes;
  // Shared so that the client lives as long as any lookup job still holding the lambda.
  auto client = std::make_shared<const net::HttpClient>(o);
  // The cache outlives every reply: the lookups, which run them, are torn down before it.
  auto* cache = &movie.avatar_cache;
  movie.avatar_lookups.start(
      missing, [client](const std::string& id, const CancelToken& stop) { return fetch_avatar(*client, id, stop); },
      movie.options.avatar_timeout,
      [cache, result = std::move(result), reply = std::move(reply)](std::map<std::string, std::string> fresh) mutable {
        cache->with([&](auto& held) {
          for (const auto& [id, url] : fresh) held[id] = url;
        });
        for (auto& [id, url] : fresh) result[id] = std::move(url);
        reply(std::move(result));
      });
}

}  // namespace zentrova::demos
