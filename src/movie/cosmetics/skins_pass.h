// The skins pass: writes a copy of a demo in which the filmed player's guns, knife, gloves and agent look as
// chosen. It reads the demo once to plan (which entities are the player's items and pawns, what each item
// gets, how the demo names knife subclasses) and once more through the demo writer with two rewriters.
// The copy appears at the destination only when the whole pass succeeds.
//
// Threads: rewrite_demo_skins runs the pass on a thread of its own ("demo-skins", 64 MiB stack) and waits
// for it; apply_skins runs it on the calling thread. The cancel flag may be raised from any thread; it is
// read at every tick of the first reading and before every command of the second.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "movie/requests.h"
#include "movie/cosmetics/skin_plans.h"

namespace zentrova::movie {

inline constexpr std::size_t kSkinsStackBytes = std::size_t{64} << 20;

struct SkinsOutcome {
  std::uint32_t applied = 0;    // items and pawns that a rewriter changed
  std::uint32_t unchanged = 0;  // planned items that nothing changed
  bool operator==(const SkinsOutcome&) const = default;
};

enum class SkinsError : std::uint8_t {
  skins_failed,  // "skinsFailed"
};
std::string_view skins_error_code(SkinsError error);

// What the pass answers, with the handles behind its counts (for the caller's checks and logs).
struct SkinsResult {
  std::optional<SkinsOutcome> outcome;  // nothing: the pass failed
  SkinsError error = SkinsError::skins_failed;
  HandleSet changed;  // items and pawns changed
  HandleSet planned;  // items that had a plan
  bool ok() const { return outcome.has_value(); }
};

struct SkinsRequest {
  std::filesystem::path source;
  std::filesystem::path destination;
  std::uint64_t player_steam_id = 0;
  Cosmetics cosmetics;
  const std::atomic<bool>* cancel = nullptr;
};

// The pass on the calling thread (which needs a large stack: two parsers' state).
SkinsResult apply_skins(const SkinsRequest& request);
// The pass on the "demo-skins" thread; a thread that cannot start or that fails answers skinsFailed.
SkinsResult rewrite_demo_skins(const SkinsRequest& request, std::size_t stack_bytes = kSkinsStackBytes);

}  // namespace zentrova::movie
