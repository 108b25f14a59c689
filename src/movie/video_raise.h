// Raising the picture settings in the game's "cs2_video.txt" for filming: eight settings are
// brought up to their targets, every other byte of the file stays as it was (line ends, CRLF
// or LF, indentation, other settings, the final line break).
//
// Threads: any thread; nothing is kept between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zentrova::movie {

enum class RaiseRule : std::uint8_t { at_least, exactly };

struct RaisedSetting {
  std::string_view key;
  RaiseRule rule;
  std::uint32_t target;
};

// In the order in which missing settings are added.
inline constexpr std::array<RaisedSetting, 8> kRaisedSettings{{
    {"setting.videocfg_texture_detail", RaiseRule::at_least, 2},
    {"setting.shaderquality", RaiseRule::at_least, 1},
    {"setting.videocfg_particle_detail", RaiseRule::at_least, 2},
    {"setting.videocfg_ao_detail", RaiseRule::at_least, 2},
    {"setting.videocfg_shadow_quality", RaiseRule::at_least, 2},
    {"setting.msaa_samples", RaiseRule::at_least, 8},
    {"setting.r_texturefilteringquality", RaiseRule::at_least, 5},
    {"setting.r_csgo_fsr_upsample", RaiseRule::exactly, 0},
}};

// A line of the form [blanks] "key" [blanks] "value" ...: its key and value.
struct SettingLine {
  std::string_view key;
  std::string_view value;
};
std::optional<SettingLine> parse_setting_line(std::string_view line);

// An unsigned 32-bit decimal: an optional '+', then digits, no overflow.
std::optional<std::uint32_t> parse_setting_u32(std::string_view value);

// One line raised: a known key is marked in `seen`; its value, when unusable or below its
// rule, is replaced by the target (the first `"old"` in the line becomes `"target"`).
std::string raise_video_settings(std::string_view line, std::array<bool, kRaisedSettings.size()>& seen);

// The lines to add for the settings not seen: TAB "key" TAB TAB "target".
std::vector<std::string> missing_setting_lines(const std::array<bool, kRaisedSettings.size()>& seen);

// The whole text raised (the missing lines go before the last "}" line; without one they are
// not added).
std::string raise_video_text(std::string_view text);

// Raises "cs2_video.txt" in the configuration folder in place. A missing file, or one that is
// not UTF-8, is left alone (success); the file is written only when its text changes.
Status write_raised_video_config(const std::filesystem::path& cfg_dir);

}  // namespace zentrova::movie
