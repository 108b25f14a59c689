// Launch at sign-in: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<name>.desktop) that
// starts the program with its launch arguments. An entry switched off by the desktop
// ("Hidden=true" or "X-GNOME-Autostart-enabled=false") counts as off.
//
// Threads: any.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace zentrova::platform {

class Autostart {
 public:
  // `name` becomes the file name; `program` and `args` the command line of the entry.
  Autostart(std::string name, std::string display_name, std::filesystem::path program,
            std::vector<std::string> args);

  Status enable() const;
  Status disable() const;
  Result<bool> is_enabled() const;

  std::filesystem::path entry_path() const;

  // Quotes one argument for a desktop entry's Exec key.
  static std::string quote_exec_arg(const std::string& arg);

 private:
  std::string name_;
  std::string display_name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

}  // namespace zentrova::platform
