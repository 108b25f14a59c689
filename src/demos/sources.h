// Bringing a demo that is already on disk into the registry: the open-file dialog, a file
// dropped on the window (the page sends only its name and size; the back end looks for it in a
// few folders), and demo links "zentrova://demo?name=..&size=..&round=..&player=..". Every file
// name from outside passes `is_demo_file_name` before it is joined to any folder.
//
// Threads: `pick_demo` on a blocking-pool thread (it waits for the dialog on the main loop);
// `handle_demo_link` on a blocking-pool thread; the rest on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "demos/demo_movie.h"
#include "demos/errors.h"
#include "demos/registry.h"
#include "host/app.h"

namespace zentrova::demos {

inline constexpr const char* kLinkEvent = "demo-movie://link";

// A parsed demo link.
struct DemoLink {
  std::string name;    // passes is_demo_file_name
  std::string player;  // 17 ASCII digits
  std::uint64_t size = 0;  // never 0
  std::uint32_t round = 0;  // 1 to 200
};

// 1 to 200 bytes of valid UTF-8, not starting with '.', ending ".dem" in any letter case, no
// control character (C0, DEL, C1), none of " * / : < > ? \ |, and no "..".
bool is_demo_file_name(std::string_view name);

// A "zentrova://demo?..." link with a valid name, size, player and round; nothing otherwise. The
// name, which the page shows, also holds no default-ignorable code point (ICU's
// Default_Ignorable_Code_Point: bidirectional controls, zero-width characters, Hangul fillers,
// variation selectors, tags, ...), no control, no format character and no line or paragraph
// separator.
std::optional<DemoLink> parse_demo_link(std::string_view text);

// The first folder holding a regular file of that name and exactly that size; nothing when the
// name is refused, the size is 0 or no folder has it.
std::optional<std::filesystem::path> find_dropped_demo(std::string_view name, std::uint64_t size,
                                                       const std::vector<std::filesystem::path>& folders);
std::optional<std::filesystem::path> find_linked_demo(const DemoLink& link,
                                                      const std::vector<std::filesystem::path>& folders);

// Folders: the game's "replays" folder (when Steam and the game are found and it exists), and
// the user's Downloads and Desktop folders as user-dirs.dirs sets them, else "$HOME/Downloads"
// and "$HOME/Desktop" (core/folders.h; they need not exist).
std::optional<std::filesystem::path> cs2_replays_dir();
std::optional<std::filesystem::path> downloads_dir();
std::optional<std::filesystem::path> desktop_dir();
// [replays, Downloads], leaving out those that are none: where links are looked for.
std::vector<std::filesystem::path> demo_search_dirs(const std::optional<std::filesystem::path>& replays);

// A path the dialog answered: refused (demo_not_found) unless it names an existing regular file
// with the extension "dem" in any letter case; otherwise registered.
DemoResult<DemoEntry> accept_picked_demo(DemoMovie& movie, const std::filesystem::path& path);

// "demo_movie_pick": the open-file dialog, then accept_picked_demo; nothing when the user
// closed the dialog without a choice. A dialog that cannot be shown (no display) counts as
// no choice.
DemoResult<std::optional<DemoEntry>> pick_demo(const host::App& app, DemoMovie& movie);

// "demo_movie_open_dropped" over the given folders (the command passes replays, Downloads,
// Desktop). Error: dropped_not_found.
DemoResult<DemoEntry> open_dropped_demo(DemoMovie& movie, std::string_view name, std::uint64_t size,
                                        const std::vector<std::filesystem::path>& folders);
std::vector<std::filesystem::path> dropped_search_dirs();

// Looks the linked file up in `folders`, registers it when found, and parks the link as the
// pending one (replacing an earlier one).
void store_demo_link(DemoMovie& movie, const DemoLink& link, const std::vector<std::filesystem::path>& folders);

// store_demo_link over demo_search_dirs, then "demo-movie://link" with a null payload.
void handle_demo_link(const host::App& app, const DemoLink& link);

// A link handed over by the shell: parsed, and when accepted handled on the blocking pool.
void open_demo_link(const host::App& app, const std::string& text);

// "demo_movie_take_link": the pending link as {"demoId","name","player","round"}, or null;
// the pending link is emptied.
Json take_demo_link(DemoMovie& movie);

}  // namespace zentrova::demos
