// What the movie commands take from the front end besides plain strings: the output options,
// the round choice of a round movie, the chosen kills and the direction of a kill movie, and the
// cosmetics to write into the demo copy; and the request that a start command hands to the
// movie job. (The bridge's readers of these records, with their failure texts, are
// shell/movie_args.h.)
//
// Threads: plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "movie/director.h"
#include "movie/lines.h"
#include "movie/records.h"

namespace zentrova::movie {

// The output height class: "1080" or "1440".
enum class Quality : std::uint8_t { q1080, q1440 };
// The frame shape: "16x9", "4x3", "stretch", "1x1", "9x16", "3x4".
enum class Shape : std::uint8_t { wide_16x9, classic_4x3, stretch, square_1x1, tall_9x16, portrait_3x4 };
// Whose voice chat is heard: "off", "player", "all".
enum class Voice : std::uint8_t { off, player, all };
// The game's video settings while filming: "high" (raised for the movie) or "mine" (as they are).
enum class Graphics : std::uint8_t { high, mine };
// A round movie's look: "normal" or "bodyCam".
enum class Look : std::uint8_t { normal, body_cam };

// The names each option value is read from, in declared order; the first name of a value is the
// one it is written as.
template <class E>
struct OptionNames;

template <>
struct OptionNames<Quality> {
  static constexpr std::array<std::pair<std::string_view, Quality>, 2> accepted{
      {{"1080", Quality::q1080}, {"1440", Quality::q1440}}};
};
template <>
struct OptionNames<Shape> {
  static constexpr std::array<std::pair<std::string_view, Shape>, 6> accepted{{{"16x9", Shape::wide_16x9},
                                                                                {"4x3", Shape::classic_4x3},
                                                                                {"stretch", Shape::stretch},
                                                                                {"1x1", Shape::square_1x1},
                                                                                {"9x16", Shape::tall_9x16},
                                                                                {"3x4", Shape::portrait_3x4}}};
};
template <>
struct OptionNames<Voice> {
  static constexpr std::array<std::pair<std::string_view, Voice>, 3> accepted{
      {{"off", Voice::off}, {"player", Voice::player}, {"all", Voice::all}}};
};
template <>
struct OptionNames<Graphics> {
  static constexpr std::array<std::pair<std::string_view, Graphics>, 2> accepted{
      {{"high", Graphics::high}, {"mine", Graphics::mine}}};
};
template <>
struct OptionNames<Look> {
  static constexpr std::array<std::pair<std::string_view, Look>, 2> accepted{
      {{"normal", Look::normal}, {"bodyCam", Look::body_cam}}};
};
// "cinematic" is a second name of the victim camera.
template <>
struct OptionNames<KillCamera> {
  static constexpr std::array<std::pair<std::string_view, KillCamera>, 4> accepted{{{"player", KillCamera::player},
                                                                                     {"cinematic", KillCamera::victim},
                                                                                     {"victim", KillCamera::victim},
                                                                                     {"bullet", KillCamera::bullet}}};
};

// The four output options of both movies; the defaults are what a request without them gets.
struct OutputOptions {
  Quality quality = Quality::q1080;
  Shape shape = Shape::wide_16x9;
  Voice voice = Voice::off;
  Graphics graphics = Graphics::high;

  bool operator==(const OutputOptions&) const = default;
};

// The round to film in a round movie, as the front end sends it.
struct Choice {
  std::string player;  // a Steam ID in decimal; parse_player_id reads it
  std::uint32_t round = 0;

  bool operator==(const Choice&) const = default;
};

// One item with its finish.
struct ItemSkin {
  std::uint16_t item = 0;  // the item's definition index
  std::uint32_t paint_kit = 0;
  float wear = 0.01f;
  std::uint32_t seed = 0;

  bool operator==(const ItemSkin&) const = default;
};

// What the skins pass writes into the demo copy; empty: nothing.
struct Cosmetics {
  std::vector<ItemSkin> weapons;
  std::optional<ItemSkin> knife_ct;
  std::optional<ItemSkin> knife_t;
  std::optional<ItemSkin> gloves_ct;
  std::optional<ItemSkin> gloves_t;
  std::optional<std::uint16_t> agent_ct;
  std::optional<std::uint16_t> agent_t;

  bool operator==(const Cosmetics&) const = default;
};

// A round movie: the round to film (none: the job picks the player's best round) and the look.
struct RoundMovieRequest {
  struct RoundChoice {
    PlayerId player = 0;
    std::uint32_t round = 0;
    bool operator==(const RoundChoice&) const = default;
  };
  std::optional<RoundChoice> choice;
  Look look = Look::normal;
};

// A kill movie: the chosen kills of one player, planned with the direction, filmed on a demo copy
// with the cosmetics, with the demo's kill lines (shared with the commands' cache, never changed).
struct KillMovieRequest {
  PlayerId player = 0;
  std::vector<KillChoice> choices;
  Direction direction;
  Cosmetics cosmetics;
  std::shared_ptr<const KillLines> lines;
};

using MovieRequest = std::variant<RoundMovieRequest, KillMovieRequest>;

}  // namespace zentrova::movie
