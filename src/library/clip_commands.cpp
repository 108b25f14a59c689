#include "library/clip_commands.h"

#include <sys/stat.h>

#include "core/folders.h"
#include "core/log.h"
#include "library/clip_listing.h"
#include "library/clip_records.h"
#include "platform/opener.h"
#include "platform/trash.h"

namespace zentrova::library {

namespace {

// Decodes one UTF-8 scalar value at `i` (the text comes from JSON, so it is valid UTF-8);
// answers the value and moves `i` past it.
char32_t next_scalar(const std::string& s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  }
  i = std::min(s.size(), i + static_cast<std::size_t>(len));
  return c;
}

// The White_Space property of Unicode.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte offsets of each scalar value, with the end as the last element.
std::vector<std::pair<std::size_t, char32_t>> scalars(const std::string& s) {
  std::vector<std::pair<std::size_t, char32_t>> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = next_scalar(s, i);
    out.emplace_back(at, c);
  }
  return out;
}

std::string trim_unicode(const std::string& s) {
  auto cs = scalars(s);
  std::size_t first = 0, last = cs.size();
  while (first < last && is_space(cs[first].second)) ++first;
  while (last > first && is_space(cs[last - 1].second)) --last;
  if (first == last) return {};
  std::size_t from = cs[first].first;
  std::size_t to = last < cs.size() ? cs[last].first : s.size();
  return s.substr(from, to - from);
}

Result<fs::path> guarded(const std::string& path) { return checked_clip_path(path, {"mp4"}); }

// Read, change, write and the entry under the clip's lock: two changes at once both land, and
// each answer shows its own change. A change that could not be written is no success.
Result<Json> change_meta(const std::string& path, const std::function<void(ClipMeta&)>& change) {
  auto canon = guarded(path);
  if (!canon) return std::move(canon).take_error();
  auto lock = lock_clip_meta(*canon);
  ClipMeta meta = read_clip_meta(*canon).value_or(ClipMeta{});
  change(meta);
  if (!store_clip_meta(*canon, meta)) return error(ErrorCode::save_failed);
  return clip_entry_or_not_found(clip_entry(*canon));
}

}  // namespace

std::vector<fs::path> keep_existing_paths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(p);
  }
  return out;
}

std::vector<fs::path> clip_sidecar_paths(const fs::path& clip) {
  std::vector<fs::path> sidecars;
  for (const char* ext : kClipSidecars) sidecars.push_back(sidecar_path(clip, ext));
  std::vector<fs::path> out{clip};
  for (auto& p : keep_existing_paths(sidecars)) out.push_back(std::move(p));
  return out;
}

std::optional<std::string> normalize_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  std::string t = trim_unicode(*title);
  auto cs = scalars(t);
  if (cs.size() > kMaxTitleChars) t.resize(cs[kMaxTitleChars].first);
  t = trim_unicode(t);
  if (t.empty()) return std::nullopt;
  return t;
}

Revealer Revealer::desktop() {
  return Revealer{[](const fs::path& item) { return platform::reveal_in_file_manager(item); },
                  [](const fs::path& folder) { return platform::open_url(folder.string()); }};
}

namespace {

// Whether a canonical path lies in a canonical folder (the folder itself included), whole
// components compared.
bool within(const fs::path& canon, const fs::path& canon_root) {
  auto r = canon_root.begin();
  auto c = canon.begin();
  for (; r != canon_root.end(); ++r, ++c) {
    if (c == canon.end() || *r != *c) return false;
  }
  return true;
}

// The canonical folder in which the resolution of `path` stopped: its components are resolved
// one by one, as the system resolves them, up to the first that cannot be.
fs::path where_resolution_stops(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return {};
  fs::path at = abs.root_path();
  for (const auto& part : abs.relative_path()) {
    fs::path next = fs::canonical(at / part, ec);
    if (ec) return at;
    at = std::move(next);
  }
  return at;
}

}  // namespace

Status reveal_in_root(const fs::path& root, const std::optional<std::string>& path, const Revealer& revealer) {
  if (!path) return revealer.open_folder(root);
  std::error_code ec;
  fs::path canon_root = fs::canonical(root, ec);
  if (ec) return error(ec.message());
  // The scope first: a path that leaves the clips root is "outsideClips" whether or not it
  // exists, so the answer tells nothing of what lies outside.
  fs::path canon = fs::canonical(fs::path(*path), ec);
  if (ec) {
    const std::error_code failure = ec;
    if (!within(where_resolution_stops(*path), canon_root)) return error("outsideClips");
    return error(failure.message());
  }
  if (!within(canon, canon_root)) return error("outsideClips");
  return revealer.show_item(canon);
}

Status reveal_clip(const std::optional<std::string>& path, const Revealer& revealer) {
  auto root = clips_root();
  if (!root) return std::move(root).take_error();
  return reveal_in_root(*root, path, revealer);
}

Status move_clip_to_trash(const fs::path& clip) {
  auto failed = platform::move_to_trash(clip_sidecar_paths(clip));
  if (!failed) return {};
  log_line("library", "moving to the Trash failed (" + std::to_string(failed->code) + "): " + failed->message);
  return error("deleteFailed");
}

Status delete_clip(const host::App& app, const std::string& path) {
  auto canon = guarded(path);
  if (!canon) return std::move(canon).take_error();
  try {
    return app.tasks().blocking([clip = *canon] { return move_clip_to_trash(clip); });
  } catch (const std::exception& e) {
    return error(e.what());
  }
}

Result<Json> set_clip_title(const std::string& path, const std::optional<std::string>& title) {
  return change_meta(path, [&](ClipMeta& m) { m.title = normalize_title(title); });
}

Result<Json> mark_uploaded(const std::string& path, const std::string& clip_id) {
  return change_meta(path, [&](ClipMeta& m) { m.cloud_clip_id = clip_id; });
}

}  // namespace zentrova::library
