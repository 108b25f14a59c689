#include "demos/avatars.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>

#include "gsi/text.h"
#include "net/http_client.h"

namespace zentrova::demos {

namespace {

using Found = std::optional<std::pair<std::string, std::string>>;

Found fetch_avatar(const net::HttpClient& client, const std::string& id, const CancelToken& stop) {
  net::Request r;
  r.url = "https://" + std::string(kCommunityHost) + "/profiles/" + id + "/?xml=1";
  r.cancel = stop;
  net::HttpOutcome outcome = client.send(std::move(r));
  if (!outcome) return std::nullopt;  // no answer, time-out, or a body over the limit
  const auto& head = outcome.response.head;
  if (head.status < 200 || head.status > 299) return std::nullopt;
  if (outcome.response.body.size() > kMaxProfileBytes) return std::nullopt;
  auto url = avatar_from_profile_xml(gsi::utf8_lossy(outcome.response.body));
  if (!url) return std::nullopt;
  return std::make_pair(id, std::move(*url));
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
  const auto end = text.find(kClose, from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view url = gsi::trim_unicode(text.substr(from, end - from));
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !url.starts_with(kScheme)) return std::nullopt;
  std::string_view host = url.substr(kScheme.size());
  host = host.substr(0, host.find('/'));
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

std::map<std::string, std::string> fetch_avatars(const host::App& app, DemoMovie& movie,
                                                 const std::vector<std::string>& ids) {
  std::map<std::string, std::string> result;
  movie.avatar_cache.with([&](const auto& cache) {
    for (const auto& id : ids)
      if (auto it = cache.find(id); it != cache.end()) result[id] = it->second;
  });
  std::vector<std::string> missing;
  for (const auto& id : ids)
    if (!result.contains(id)) missing.push_back(id);
  if (missing.empty()) return result;

  net::ClientOptions o;
  o.max_redirects = 0;
  o.timeout = movie.options.avatar_timeout;
  o.max_body_bytes = kMaxProfileBytes;
  auto client = std::make_shared<const net::HttpClient>(o);

  // The requests wait their turn in the state's queue, shared by every call, so no number of
  // ids or calls fills the blocking pool. The call itself ends by one time-out however many ids
  // it has: a request not started by then is not made, one still running is cancelled.
  const CancelToken stop;
  const auto deadline = std::chrono::steady_clock::now() + movie.options.avatar_timeout;
  const auto start = [app](net::TransferQueue::Job job) { app.tasks().spawn_blocking(std::move(job)); };
  std::vector<std::future<Found>> fetches;
  for (const auto& id : missing) {
    if (!is_steam_id64(id)) continue;
    auto task = std::make_shared<std::packaged_task<Found()>>([client, id, stop]() -> Found {
      if (stop.cancelled()) return std::nullopt;
      return fetch_avatar(*client, id, stop);
    });
    auto future = task->get_future();
    bool queued = false;
    try {
      queued = movie.avatar_fetches.submit(start, [task] { (*task)(); });
    } catch (const std::exception&) {
      queued = false;  // no thread for it: this id stays unanswered this time
    }
    if (queued) fetches.push_back(std::move(future));
  }
  std::map<std::string, std::string> fresh;
  for (auto& f : fetches) {
    if (f.wait_until(deadline) != std::future_status::ready) stop.cancel();
    try {
      if (auto found = f.get()) fresh[found->first] = found->second;
    } catch (const std::exception&) {
      // A fetch that ended abnormally adds nothing.
    }
  }
  movie.avatar_cache.with([&](auto& cache) {
    for (const auto& [id, url] : fresh) cache[id] = url;
  });
  for (auto& [id, url] : fresh) result[id] = std::move(url);
  return result;
}

}  // namespace zentrova::demos
