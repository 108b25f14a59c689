// A stand-in for the game as a program, for tests only: the movie tests place it as the game's
// executable ("cs2.exe"), and the HLAE stand-in starts it with the game's command line as its one
// argument. It serves the game's console (stand_in_game.h) on the "-netconport" of that line and
// ends when the console receives "quit". Every recording becomes a small take made with ffmpeg's
// test sources (160x90, ZENTROVA_STAND_IN_TAKE_SECONDS long, 1 s unless told).
//
// ZENTROVA_STAND_IN_TICK_RATE: demo ticks a second (64 * 40 unless told).
// ZENTROVA_STAND_IN_GAME_RECORD: a file that receives {"argv", "pid", "pgid"} at the start.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "movie/stand_in_game.h"

namespace {

double env_number(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtod(text, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string line = argc > 1 ? argv[1] : "";
  const auto at = line.find("-netconport ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "game stand-in: no console port\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(line.c_str() + at + 12, nullptr, 10));
  if (const char* record = std::getenv("ZENTROVA_STAND_IN_GAME_RECORD"); record && *record) {
    std::ofstream(record) << "{\"argv\":[\"" << argv[0] << "\",\"" << line << "\"],\"pid\":" << ::getpid()
                          << ",\"pgid\":" << ::getpgid(0) << "}";
  }
  const double seconds = env_number("ZENTROVA_STAND_IN_TAKE_SECONDS", 1.0);
  zentrova::movie::testing::StandInGame game({}, env_number("ZENTROVA_STAND_IN_TICK_RATE", 64.0 * 40), port);
  game.set_make_take([seconds](const zentrova::movie::testing::StandInTake& take) {
    if (!zentrova::movie::testing::write_test_take(take, seconds, false)) std::fprintf(stderr, "game stand-in: no take\n");
  });
  while (!game.quitted()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}
