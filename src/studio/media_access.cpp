/*
 * Decides which paths sent by the page the studio may use. The guard resolves a path to its
 * canonical form and requires an existing regular file. It accepts the file when it lies under the
 * clips root or the media folder, or when a listed entry resolves to the same file. The list is
 * read again on every call, and any read or parse failure counts as an empty list.
 */
#include "studio/media_access.h"

#include "core/folders.h"
#include "core/fs.h"
#include "core/json.h"

namespace zentrova::studio {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Canonical form, or nothing when the path cannot be resolved (it must exist).
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Compares whole components, so the folder /a/b accepts /a/b/c.mp4 but refuses /a/bc.mp4, which a
// plain string prefix would accept; a candidate shorter than the folder runs out first and fails.
bool starts_with_components(const fs::path& candidate, const fs::path& folder) {
  auto c = candidate.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
    // A trailing separator shows up as an empty last component; it matches anything.
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (c == candidate.end() || *c != *f) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> studio_media_dir() {
  auto base = app_config_dir();
  if (!base) return std::move(base).take_error();
  fs::path dir = *base / "studio-media";
  if (auto st = ensure_dir(dir); !st) return std::move(st).take_error();
  return dir;
}

Result<fs::path> studio_media_list_file() {
  auto base = app_config_dir();
  if (!base) return std::move(base).take_error();
  return *base / "studio-media.json";
}

std::optional<std::vector<fs::path>> parse_media_list(std::string_view text) {
  std::size_t first = 0, last = text.size();
  while (first < last && is_ws(text[first])) ++first;
  while (last > first && is_ws(text[last - 1])) --last;
  // Empty or all-space text, and any document not starting with '[', is refused before parsing.
  if (first == last || text[first] != '[') return std::nullopt;
  auto j = parse_json_strict(text.substr(first, last - first));
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<fs::path> out;
  for (const auto& e : *j) {
    // One element that is not a string rejects the whole list.
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.get<std::string>());
  }
  return out;
}

std::vector<fs::path> studio_media_list() {
  auto file = studio_media_list_file();
  if (!file) return {};
  auto text = read_file(*file);
  if (!text) return {};
  return parse_media_list(*text).value_or(std::vector<fs::path>{});
}

bool path_under(const fs::path& candidate, const Result<fs::path>& folder) {
  if (!folder) return false;
  // The folder is made canonical too, since the candidate already is; a folder reached through a
  // symbolic link would otherwise never match.
  auto c = canonical_of(*folder);
  if (!c) return false;
  return starts_with_components(candidate, *c);
}

Result<fs::path> checked_studio_path(const std::string& path) {
  if (path.empty()) return error(kMediaNotFound);
  auto candidate = canonical_of(path);
  if (!candidate) return error(kMediaNotFound);
  std::error_code ec;
  if (!fs::is_regular_file(*candidate, ec)) return error(kMediaNotFound);
  bool listed = false;
  for (const auto& entry : studio_media_list()) {
    // Each entry is resolved before comparing, so a listed path through a link or with ".." still
    // matches; entries that no longer exist are skipped.
    auto c = canonical_of(entry);
    if (c && *c == *candidate) {
      listed = true;
      break;
    }
  }
  if (path_under(*candidate, clips_root())) return *candidate;
  if (listed || path_under(*candidate, studio_media_dir())) return *candidate;
  return error(kMediaNotFound);
}

void allow_studio_media(const host::App& app) {
  if (auto dir = studio_media_dir()) app.asset_scope().allow_directory(*dir, true);
  for (const auto& entry : studio_media_list()) {
    std::error_code ec;
    if (fs::is_regular_file(entry, ec)) app.asset_scope().allow_file(entry);
  }
}

bool has_media_extension(const fs::path& path, const std::vector<std::string>& extensions) {
  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // No dot, a leading dot (".mp4") or a trailing dot ("clip.") gives no extension; "Clip.MP4"
  // compares as "mp4".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string ext = name.substr(dot + 1);
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const auto& e : extensions) {
    if (e == ext) return true;
  }
  return false;
}

}  // namespace zentrova::studio
