#include "demos/sources.h"

#include <glib.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

#include "core/decimal.h"
#include "core/folders.h"
#include "core/fs.h"
#include "demos/steam_install.h"
#include "platform/file_dialogs.h"

namespace zentrova::demos {

namespace fs = std::filesystem;

namespace {

// Lowers ASCII only, so non-ASCII bytes pass through unchanged whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_dem(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  // Only the last four bytes are looked at, so "a.DeM" passes. A bare ".dem" also passes here, but
  // is_demo_file_name refuses it for its leading dot.
  return tail[0] == '.' && lower(tail[1]) == 'd' && lower(tail[2]) == 'e' && lower(tail[3]) == 'm';
}

// Lossy UTF-8: every invalid sequence becomes U+FFFD.
std::string lossy_utf8(const std::string& bytes) { return path_text(fs::path(bytes)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one name or value: '+' is a blank, %XX a byte; a '%' without two
// hexadecimal digits after it stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // Decoded bytes that form invalid UTF-8 are replaced, not refused, so later checks see valid
  // text.
  return lossy_utf8(out);
}

bool is_steam_id_text(std::string_view s) {
  // Only the shape is checked: exactly 17 ASCII digits, with no range check.
  if (s.size() != 17) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A character that is not seen, or that changes how the text around it shows: every code point
// Unicode calls default-ignorable (the format characters with the bidirectional controls, the
// Hangul fillers, variation selectors, the combining grapheme joiner, tags, and those reserved
// for more of them), the controls, and the line and paragraph separators. Expects valid UTF-8.
bool has_hidden_char(std::string_view name) {
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT advances i past a whole sequence and yields a negative value for an ill-formed one.
    U8_NEXT(name.data(), i, length, c);
    if (c < 0) return true;  // not UTF-8 after all
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
    switch (u_charType(c)) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        return true;
      default:
        break;
    }
  }
  return false;
}

struct UriFree {
  // Lets unique_ptr drop the URI reference on every return path.
  void operator()(GUri* u) const { g_uri_unref(u); }
};

}  // namespace

bool is_demo_file_name(std::string_view name) {
  // The limit counts bytes, not characters.
  if (name.empty() || name.size() > 200) return false;
  if (name.front() == '.') return false;
  if (!ends_with_dem(name)) return false;
  if (name.find("..") != std::string_view::npos) return false;
  // path_text replaces invalid sequences, so any difference from the input means the bytes were
  // not valid UTF-8.
  if (path_text(fs::path(std::string(name))) != name) return false;  // not valid UTF-8
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
    // Path separators and the other listed characters are refused whatever the platform.
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

std::optional<DemoLink> parse_demo_link(std::string_view text) {
  const std::string owned(text);
  std::unique_ptr<GUri, UriFree> uri(
      g_uri_parse(owned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_PARSE_RELAXED), nullptr));
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  // The scheme and host must match exactly, so any other link is simply not a demo link.
  if (!scheme || std::string_view(scheme) != "zentrova" || !host || std::string_view(host) != "demo") {
    return std::nullopt;
  }
  std::optional<std::string> name, player;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> round;
  const char* query_text = g_uri_get_query(uri.get());
  std::string_view query = query_text ? query_text : "";
  // Pairs are split on '&'. A later duplicate key overwrites an earlier one, and unknown keys are
  // ignored.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    // A pair without '=' gives an empty value.
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (key == "name") {
      name = value;
    } else if (key == "size") {
      size = parse_decimal(value);
    } else if (key == "player") {
      // An invalid player clears any valid one set by an earlier pair.
      player = is_steam_id_text(value) ? std::optional<std::string>(value) : std::nullopt;
    } else if (key == "round") {
      auto r = parse_decimal(value, UINT32_MAX);
      // The round must be 1 to 200; round=0 or round=201 leaves it empty, and the whole link is
      // then refused.
      round = r && *r >= 1 && *r <= 200 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*r)) : std::nullopt;
    }
  }
  // The name is shown to the user as the link's: nothing in it may hide or reorder what it shows.
  if (!name || !is_demo_file_name(*name) || has_hidden_char(*name) || !size || *size == 0 || !player ||
      !round) {
    return std::nullopt;
  }
  return DemoLink{std::move(*name), std::move(*player), *size, *round};
}

std::optional<fs::path> find_linked_demo(const DemoLink& link, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    // Names reaching here have passed is_demo_file_name, so they hold no separator or "..", and
    // the join stays inside folder.
    const fs::path candidate = folder / link.name;
    struct stat st{};
    // stat follows links; a folder without the file is simply skipped.
    if (::stat(candidate.c_str(), &st) != 0) continue;
    // The name and exact size are the only identity check, and the first folder in the given order
    // wins.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == link.size) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_dropped_demo(std::string_view name, std::uint64_t size, const std::vector<fs::path>& folders) {
  if (!is_demo_file_name(name) || size == 0 || folders.empty()) return std::nullopt;
  // Reuses the link lookup, which reads only the name and size; the empty player and round 0 are
  // never read.
  return find_linked_demo(DemoLink{std::string(name), {}, size, 0}, folders);
}

std::optional<fs::path> cs2_replays_dir() {
  auto install = find_steam_and_cs2();
  if (!install) return std::nullopt;
  fs::path replays = install->content_dir / "replays";
  // The replays folder must exist, unlike Downloads and Desktop, which are passed on unchecked.
  if (!names_folder(replays)) return std::nullopt;
  return replays;
}

std::optional<fs::path> downloads_dir() { return user_downloads_dir(); }
std::optional<fs::path> desktop_dir() { return user_desktop_dir(); }

std::vector<fs::path> demo_search_dirs(const std::optional<fs::path>& replays) {
  std::vector<fs::path> out;
  if (replays) out.push_back(*replays);
  if (auto d = downloads_dir()) out.push_back(std::move(*d));
  return out;
}

std::vector<fs::path> dropped_search_dirs() {
  // The order sets precedence: replays, then Downloads, then Desktop.
  std::vector<fs::path> out = demo_search_dirs(cs2_replays_dir());
  if (auto d = desktop_dir()) out.push_back(std::move(*d));
  return out;
}

DemoResult<DemoEntry> accept_picked_demo(DemoMovie& movie, const fs::path& path) {
  const std::string text = path_text(path);
  // Any path whose text starts with two backslashes is refused.
  if (text.rfind("\\\\", 0) == 0) return DemoError::demo_not_found;
  const std::string ext = path.extension().string();
  // extension() keeps the dot, so the length check together with ends_with_dem accepts exactly
  // ".dem" in any letter case.
  if (!ends_with_dem(ext) || ext.size() != 4 || !names_regular_file(path)) return DemoError::demo_not_found;
  DemoEntry entry;
  entry.demo_id = register_demo(movie, path);
  entry.name = file_name_text(path);
  // The size is read after registration; an unreadable file reports 0.
  entry.size_bytes = file_size_or_zero(path);
  return entry;
}

DemoResult<std::optional<DemoEntry>> pick_demo(const host::App& app, DemoMovie& movie) {
  auto loop = app.main_loop();
  // Without a main loop no dialog can run, and this is answered as no choice, not as an error.
  if (!loop) return std::optional<DemoEntry>();
  platform::FileDialogOptions options;
  options.mode = platform::FileDialogOptions::Mode::open_file;
  // The bracket pattern matches the extension in any letter case.
  options.filters.push_back({"CS2 demo", {"*.[dD][eE][mM]"}});
  if (auto replays = cs2_replays_dir()) options.start_folder = replays->string();
  auto chosen = platform::pick_blocking(*loop, std::move(options));
  // Only the first chosen path is used.
  if (!chosen || chosen->empty()) return std::optional<DemoEntry>();
  const fs::path path(chosen->front());
  if (!path.is_absolute()) return std::optional<DemoEntry>();  // not a local file
  auto entry = accept_picked_demo(movie, path);
  if (!entry) return entry.error();
  return std::optional<DemoEntry>(std::move(entry).value());
}

DemoResult<DemoEntry> open_dropped_demo(DemoMovie& movie, std::string_view name, std::uint64_t size,
                                        const std::vector<fs::path>& folders) {
  auto found = find_dropped_demo(name, size, folders);
  if (!found) return DemoError::dropped_not_found;
  // Answers with the caller's name and size, which the lookup has just matched exactly.
  return DemoEntry{register_demo(movie, *found), std::string(name), size};
}

void store_demo_link(DemoMovie& movie, const DemoLink& link, const std::vector<fs::path>& folders) {
  // demo_id stays empty when no folder has the file, yet the link is still parked so the page
  // learns its name, player and round.
  PendingLink pending{link.name, link.player, link.round, std::nullopt};
  if (auto found = find_linked_demo(link, folders)) pending.demo_id = register_demo(movie, *found);
  // The slot is written under its guard and replaces any earlier pending link.
  movie.pending_link.with([&](std::optional<PendingLink>& slot) { slot = std::move(pending); });
}

void handle_demo_link(const host::App& app, const DemoLink& link) {
  auto movie = app.state<DemoMovie>();
  if (!movie) return;
  store_demo_link(*movie, link, demo_search_dirs(cs2_replays_dir()));
  app.emit(kLinkEvent, nullptr);
}

void open_demo_link(const host::App& app, const std::string& text) {
  auto link = parse_demo_link(text);
  if (!link) return;
  // Parsing runs here, so refused links never reach the pool. The app is captured by copy and the
  // link moved into the task.
  app.tasks().spawn_blocking([app, link = std::move(*link)] { handle_demo_link(app, link); });
}

Json take_demo_link(DemoMovie& movie) {
  // Taking and clearing happen in one guarded step, so two callers cannot both receive the same
  // link.
  auto pending = movie.pending_link.with([](std::optional<PendingLink>& slot) {
    std::optional<PendingLink> out = std::move(slot);
    slot.reset();
    return out;
  });
  // With no pending link the answer is JSON null.
  if (!pending) return nullptr;
  Json j = Json::object();
  // demoId is null when the linked file was not found.
  j["demoId"] = json_or_null(pending->demo_id);
  j["name"] = pending->name;
  j["player"] = pending->player;
  j["round"] = pending->round;
  return j;
}

}  // namespace zentrova::demos
