/*
 * Finds the user's folders from absolute environment variables and the user-dirs.dirs file,
 * creates the application's folders under the XDG bases, and copies files into folders. The
 * environment lookups feed two paths: the user-folder search, which reads the file line by line
 * and keeps the last usable setting, and made, which joins a tail and creates the folder on every
 * call. copy_into_folder picks the first free numbered name or reuses a byte-identical earlier
 * copy, and import_one_media_file turns its result into a JSON record.
 */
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
  // A value that does not start with '/', or an unset variable, counts as missing, so the callers
  // fall back to places below HOME.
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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// One line of user-dirs.dirs read the way GLib reads it: optional blanks, XDG_<KEY>_DIR, blanks,
// '=', blanks, a double quote, then "$HOME" followed by '/' or the end, or an absolute path; the
// value runs to the last double quote of the line and loses its trailing '/'. Anything else is
// no setting (comments, other keys, unquoted or relative values).
std::optional<fs::path> user_dirs_line(std::string_view line, std::string_view key, const fs::path& home) {
  line = skip_blanks(line);
  const std::string name = "XDG_" + std::string(key) + "_DIR";
  if (line.substr(0, name.size()) != name) return std::nullopt;
  line = skip_blanks(line.substr(name.size()));
  if (line.empty() || line.front() != '=') return std::nullopt;
  line = skip_blanks(line.substr(1));
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);
  // The last quote on the line closes the value: a quote inside it is kept, and text after the
  // last one is dropped.
  const std::size_t close = line.rfind('"');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(0, close);
  fs::path base("/");
  // Example: with home /home/u, "$HOME/Videos/" leaves "/Videos/", which is trimmed to "Videos"
  // and gives /home/u/Videos; "$HOME" alone gives the home folder, and "/" alone gives the root.
  if (value.substr(0, 5) == "$HOME") {
    value.remove_prefix(5);
    if (!value.empty() && value.front() != '/') return std::nullopt;  // "$HOMEx" names no folder
    base = home;
  } else if (value.empty() || value.front() != '/') {
    return std::nullopt;
  }
  while (!value.empty() && value.front() == '/') value.remove_prefix(1);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return value.empty() ? base : base / std::string(value);
}

// An unknown base gives the error "unknown path"; otherwise the joined folder is created with its
// parents, and a creation error is passed on.
Result<fs::path> made(const std::optional<fs::path>& base, const fs::path& tail) {
  if (!base) return error("unknown path");
  fs::path p = *base / tail;
  if (auto st = ensure_dir(p); !st) return std::move(st).take_error();
  return p;
}

// Compares in 64 KiB blocks; a file that cannot be opened counts as different, and the files are
// equal only when both end together.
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

std::optional<fs::path> user_dirs_value(std::string_view text, std::string_view key, const fs::path& home) {
  // Every line that sets the key overwrites found, so the last usable line wins; a last line
  // without a newline is still read.
  std::optional<fs::path> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (auto v = user_dirs_line(text.substr(0, end), key, home)) found = std::move(v);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  // A folder set to the home folder itself is switched off: it is not that user folder.
  auto text_of = [](const fs::path& p) {
    // Trailing slashes are dropped but a lone "/" stays, so "/home/u/" matches "/home/u".
    std::string t = p.string();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t;
  };
  if (found && text_of(*found) == text_of(home)) return std::nullopt;
  return found;
}

std::optional<fs::path> user_folder(std::string_view key, std::string_view fallback) {
  auto home = home_dir();
  // With no HOME there is no answer, even when the file sets an absolute path.
  if (!home) return std::nullopt;
  if (auto cfg = config_home()) {
    if (auto text = read_file(*cfg / "user-dirs.dirs")) {
      if (auto v = user_dirs_value(*text, key, *home)) return v;
    }
  }
  return *home / fallback;
}

std::optional<fs::path> videos_dir() { return user_folder("VIDEOS", "Videos"); }
std::optional<fs::path> user_downloads_dir() { return user_folder("DOWNLOAD", "Downloads"); }
std::optional<fs::path> user_desktop_dir() { return user_folder("DESKTOP", "Desktop"); }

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
  // A missing file or different bytes lead to a rewrite; an identical file is left untouched.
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
  // Example: with "clip.mp4" and "clip 2.mp4" present and neither matching the source, the copy
  // goes to "clip 3.mp4"; a candidate whose size cannot be read is passed over.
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
  // Target "clip 2.mp4" is written as "clip 2.part", so the final name appears only once the copy
  // is whole.
  fs::path part = target;
  part.replace_extension("part");
  fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(part, target, ec);
  // On failure the partial file is removed, ignoring the result of that removal, and the copy or
  // rename error is reported.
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
  // An unreadable size of the copy is recorded as 0 instead of failing the import.
  m.size_bytes = ec ? 0 : size;
  return m;
}

}  // namespace zentrova
