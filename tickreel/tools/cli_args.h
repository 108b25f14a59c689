// Argument reading shared by the subcommands of the tickreel tool: one FILE, options with a value, --help.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tickreel_cli {

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitReadFailed = 1;  // the demo could not be read: a line "tickreel: FILE: {reader error}"
inline constexpr int kExitUsage = 2;       // the command line is wrong

struct Arguments {
  std::string file;
  std::vector<std::pair<std::string, std::string>> options;  // in command-line order, repeats kept
  bool help = false;

  // The last value of an option, when given.
  std::optional<std::string> last(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& [key, value] : options) {
      if (key == name) out = value;
    }
    return out;
  }
};

// Reads `args` (what follows the subcommand): exactly one FILE, the options named in `with_value` each
// followed by its value, and -h/--help. nullopt and the reason in `error` for anything else.
inline std::optional<Arguments> read_arguments(const std::vector<std::string>& args,
                                               const std::vector<std::string_view>& with_value, std::string& error) {
  Arguments out;
  bool have_file = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out.help = true;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      bool known = false;
      for (const auto name : with_value) known = known || a == name;
      if (!known) {
        error = "unknown option " + a;
        return std::nullopt;
      }
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return std::nullopt;
      }
      out.options.emplace_back(a, args[++i]);
      continue;
    }
    if (have_file) {
      error = "more than one FILE (" + out.file + ", " + a + ")";
      return std::nullopt;
    }
    out.file = a;
    have_file = true;
  }
  if (!have_file && !out.help) {
    error = "no FILE given";
    return std::nullopt;
  }
  return out;
}

// A file that could not be read (or written): the file and the reason, one line on standard error.
inline int read_failed(std::string_view file, const std::string& message) {
  std::cerr << "tickreel: " << file << ": " << message << "\n";
  return kExitReadFailed;
}

// A wrong command line: the reason and the command's usage line on standard error.
inline int usage_error(std::string_view command, const std::string& reason, std::string_view usage_line) {
  std::cerr << "tickreel " << command << ": " << reason << "\n" << usage_line << "\n"
            << "Run \"tickreel " << command << " --help\" for more.\n";
  return kExitUsage;
}

}  // namespace tickreel_cli
