#pragma once
// Runs the tickreel command-line tool with arguments (shell words) and collects its exit code and output.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tickreel::test {

struct CliOutput {
  int exit_code = -1;  // -1: the tool did not end normally
  std::string out;
  std::string err;
};

inline CliOutput run_cli(const std::string& args) {
  static int runs = 0;
  const auto err_file = std::filesystem::temp_directory_path() /
                        ("tickreel_cli_err_" + std::to_string(::getpid()) + "_" + std::to_string(++runs));
  const std::string command = std::string(TICKREEL_CLI_PATH) + " " + args + " 2>" + err_file.string();
  CliOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_file);
  std::stringstream ss;
  ss << err.rdbuf();
  result.err = ss.str();
  std::filesystem::remove(err_file);
  return result;
}

}  // namespace tickreel::test
