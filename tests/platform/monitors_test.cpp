// The rule that picks the monitor to capture: the saved id byte for byte, else the first
// primary monitor, else the first one; none from an empty list.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/monitors.h"

namespace zentrova::platform {
namespace {

MonitorInfo monitor(std::string id, bool primary, std::int32_t left = 0) {
  MonitorInfo m;
  m.id = std::move(id);
  m.width = 1920;
  m.height = 1080;
  m.left = left;
  m.primary = primary;
  return m;
}

TEST(PickMonitor, SavedIdThenPrimaryThenFirst) {
  using namespace std::string_literals;
  // Left of the primary display, the primary one, and a second one to its right.
  const std::vector<MonitorInfo> desk = {monitor("DP-1", false, -1920), monitor("HDMI-A-0", true),
                                         monitor("DP-2", false, 1920)};
  // Two outputs of one name (a mirror listed twice): the first of them.
  std::vector<MonitorInfo> twins = {monitor("DP-3", false, -1920), monitor("DP-3", true)};
  twins[0].output_index = 0;
  twins[1].output_index = 1;
  const std::vector<MonitorInfo> no_primary = {monitor("DP-1", false, 100), monitor("DP-2", false, 2020)};
  const std::vector<MonitorInfo> two_primary = {monitor("A", false, 50), monitor("B", true), monitor("C", true)};
  // An id holding a NUL byte and one of non-ASCII letters.
  const std::vector<MonitorInfo> odd = {monitor("eDP\0-1"s, false, -10), monitor("Écran", true)};

  struct Row {
    const char* name;
    const std::vector<MonitorInfo>* list;
    std::optional<std::string> saved;
    std::optional<std::size_t> picked;  // index into the list; nothing: no monitor
  };
  const std::vector<MonitorInfo> empty;
  const Row rows[] = {
      {"the saved id wins over the primary", &desk, "DP-1", 0},
      {"the saved id of the primary", &desk, "HDMI-A-0", 1},
      {"the saved id of the last", &desk, "DP-2", 2},
      {"no saved id: the primary", &desk, std::nullopt, 1},
      {"a saved id of another letter case: the primary", &desk, "dp-1", 1},
      {"a saved id with a trailing blank: the primary", &desk, "DP-1 ", 1},
      {"a saved id that is a prefix: the primary", &desk, "DP-", 1},
      {"a saved id longer than an id: the primary", &desk, "DP-10", 1},
      {"an empty saved id: the primary", &desk, "", 1},
      {"a saved id that matches none: the primary", &desk, "VGA-0", 1},
      {"the first of two with the saved id", &twins, "DP-3", 0},
      {"no primary and no match: the first", &no_primary, "HDMI-A-0", 0},
      {"no primary and no saved id: the first", &no_primary, std::nullopt, 0},
      {"no primary, the saved id of the second", &no_primary, "DP-2", 1},
      {"two primaries: the first of them", &two_primary, std::nullopt, 1},
      {"an id with a NUL byte matches byte for byte", &odd, "eDP\0-1"s, 0},
      {"an id cut at its NUL byte does not match", &odd, "eDP", 1},
      {"a non-ASCII id matches byte for byte", &odd, "Écran", 1},
      {"a non-ASCII id in another case does not match", &odd, "éCRAN", 1},
      {"an empty list: none", &empty, "DP-1", std::nullopt},
      {"an empty list and no saved id: none", &empty, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = pick_monitor(*row.list, row.saved);
    ASSERT_EQ(got.has_value(), row.picked.has_value());
    if (!got) continue;
    const MonitorInfo& want = row.list->at(*row.picked);
    EXPECT_EQ(got->id, want.id);
    EXPECT_EQ(got->left, want.left);
    EXPECT_EQ(got->output_index, want.output_index);
    EXPECT_EQ(got->primary, want.primary);
  }
}

}  // namespace
}  // namespace zentrova::platform
