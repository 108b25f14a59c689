// A stand-in for HLAE and the game, for tests only. The test archive carries it as "HLAE.exe",
// and a copy of it plays the game.
//
// As the launcher (it is given "-customLoader"): writes what it was started with to the file
// named by ZENTROVA_STAND_IN_RECORD ({"argv", "cwd", "pid", "pgid", "runnerMark"}), starts the
// program of "-programPath" with the text of "-cmdLine" as its one argument, reaps it when it
// ends, and waits.
// As the game: starts a child of its own, writes {"argv", "pid", "pgid", "child"} to the file
// named by ZENTROVA_STAND_IN_GAME_RECORD, and waits. Nothing ends them but a signal.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

void write_record(const char* env_name, const nlohmann::json& record) {
  const char* path = std::getenv(env_name);
  if (!path || !*path) return;
  const std::string part = std::string(path) + ".part";
  std::ofstream(part) << record.dump();
  std::rename(part.c_str(), path);
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  bool launcher = false;
  const char* program = nullptr;
  const char* command_line = "";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-customLoader") == 0) launcher = true;
    if (std::strcmp(argv[i], "-programPath") == 0 && i + 1 < argc) program = argv[i + 1];
    if (std::strcmp(argv[i], "-cmdLine") == 0 && i + 1 < argc) command_line = argv[i + 1];
  }
  if (launcher) {
    char cwd[PATH_MAX] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    const char* mark = std::getenv("ZENTROVA_RUNNER_MARK");
    write_record("ZENTROVA_STAND_IN_RECORD", {{"argv", args},
                                              {"cwd", cwd},
                                              {"pid", ::getpid()},
                                              {"pgid", ::getpgid(0)},
                                              {"runnerMark", mark ? mark : ""}});
    if (program && ::fork() == 0) {
      ::execl(program, program, command_line, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The game is reaped when it ends, as a launcher does; the launcher itself stays.
    while (::wait(nullptr) >= 0 || errno == EINTR) {
    }
    wait_forever();
  }
  const pid_t child = ::fork();
  if (child == 0) wait_forever();
  write_record("ZENTROVA_STAND_IN_GAME_RECORD", {{"argv", args}, {"pid", ::getpid()}, {"pgid", ::getpgid(0)}, {"child", child}});
  wait_forever();
}
