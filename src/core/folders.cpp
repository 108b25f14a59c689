#include "core/folders.h"

#include <cstdlib>
#include <fstream>

#include "core/fs.h"
#include "core/log.h"

extern const unsigned char zentrova_watermark_png[];
extern const std::size_t zentrova_watermark_png_size;

namespace zentrova {

namespace {

std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v == '/') return fs::path(v);
  return std::nullopt;
}

std::optional<fs::path> home_dir() { return env_dir("HOME"); }

std::optional<fs::path> config_home() {
  if (auto d = env_dir("XDG_CONFIG_HOME")) return d;
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> data_home() {
  if (auto d = env_dir("XDG_DATA_HOME")) return d;
  if (auto h = home_dir()) return *h / ".local/share";
  return std::nullopt;
}

// The value of XDG_<KEY>_DIR in user-dirs.dirs: "$HOME/Videos" or an absolute path.
std::optional<fs::path> user_dirs_entry(const fs::path& home, std::string_view name) {
  auto cfg = config_home();
  if (!cfg) return std::nullopt;
  std::ifstream in(*cfg / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  while (std::getline(in, line)) {
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    if (line.compare(first, key.size(), key) != 0) continue;
    std::string v = line.substr(first + key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home.string() + v.substr(5);
    if (v.empty() || v[0] != '/') return std::nullopt;
    fs::path p = fs::path(v).lexically_normal();
    // A folder set to the home folder itself means the entry is disabled.
    if (p == home.lexically_normal() || p == (home / "").lexically_normal()) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

Result<fs::path> made(const std::optional<fs::path>& base, const fs::path& tail) {
  if (!base) return error("unknown path");
  fs::path p = *base / tail;
  if (auto st = ensure_dir(p); !st) return std::move(st).take_error();
  return p;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  char ba[65536], bb[65536];
  for (;;) {
    fa.read(ba, sizeof ba);
    fb.read(bb, sizeof bb);
    auto na = fa.gcount(), nb = fb.gcount();
    if (na != nb || std::char_traits<char>::compare(ba, bb, static_cast<std::size_t>(na)) != 0) return false;
    if (na == 0) return fa.eof() && fb.eof();
  }
}

}  // namespace

std::optional<fs::path> user_folder(std::string_view key, std::string_view fallback) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto v = user_dirs_entry(*home, key)) return v;
  return *home / fallback;
}

std::optional<fs::path> videos_dir() { return user_folder("VIDEOS", "Videos"); }

std::optional<fs::path> xdg_home() { return home_dir(); }
std::optional<fs::path> xdg_config_home() { return config_home(); }
std::optional<fs::path> xdg_data_home() { return data_home(); }
std::optional<fs::path> xdg_cache_home() {
  if (auto d = env_dir("XDG_CACHE_HOME")) return d;
  if (auto h = home_dir()) return *h / ".cache";
  return std::nullopt;
}

Result<fs::path> clips_root() { return made(videos_dir(), kProductFolder); }
Result<fs::path> app_local_data_dir() { return made(data_home(), kAppIdentifier); }
Result<fs::path> app_config_dir() { return made(config_home(), kAppIdentifier); }

Result<fs::path> app_data_subdir(const std::string& name) {
  return made(data_home(), fs::path(kAppIdentifier) / name);
}

std::string_view watermark_png_bytes() {
  return std::string_view(reinterpret_cast<const char*>(zentrova_watermark_png), zentrova_watermark_png_size);
}

std::optional<fs::path> watermark_png_path(const fs::path& folder) {
  fs::path p = folder / "watermark.png";
  auto existing = read_file(p);
  if (existing && *existing == watermark_png_bytes()) return p;
  // Written whole through a temporary file, so a reader never sees half a picture.
  if (auto st = write_file_atomic(p, watermark_png_bytes()); !st) {
    log_line("recorder", "could not write the watermark: " + st.error());
    return std::nullopt;
  }
  return p;
}

Result<fs::path> copy_into_folder(const fs::path& source, const fs::path& folder) {
  std::error_code ec;
  auto size = fs::file_size(source, ec);
  if (ec) return error(ec.message());
  const std::string stem = source.stem().string();
  const std::string ext = source.has_extension() ? source.extension().string() : "";
  fs::path target;
  for (unsigned n = 1;; ++n) {
    fs::path candidate = folder / (n == 1 ? stem + ext : stem + " " + std::to_string(n) + ext);
    if (!fs::exists(candidate, ec)) {
      target = candidate;
      break;
    }
    auto other = fs::file_size(candidate, ec);
    // The same name and size is not enough: the copy made earlier holds the same bytes.
    if (!ec && other == size && same_bytes(candidate, source)) return candidate;
  }
  fs::path part = target;
  part.replace_extension("part");
  fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(part, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return error(ec.message());
  }
  return target;
}

Json ImportedMedia::to_json() const { return Json{{"path", path}, {"name", name}, {"sizeBytes", size_bytes}}; }

Result<ImportedMedia> import_one_media_file(const fs::path& source, const fs::path& folder) {
  auto copy = copy_into_folder(source, folder);
  if (!copy) return std::move(copy).take_error();
  ImportedMedia m;
  m.path = path_text(*copy);
  m.name = source.has_filename() ? path_text(source.filename()) : "";
  std::error_code ec;
  auto size = fs::file_size(*copy, ec);
  m.size_bytes = ec ? 0 : size;
  return m;
}

}  // namespace zentrova
