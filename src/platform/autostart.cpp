/*
 * Writes, reads and removes an XDG autostart desktop entry for one program. entry_path places it
 * under the config home. enable builds the entry text, passes every Exec word through
 * quote_exec_arg and writes the file. disable deletes the file. is_enabled reads it back and
 * counts a missing file, or a switch-off line, as off.
 */
#include "platform/autostart.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "core/fs.h"

namespace zentrova::platform {

namespace fs = std::filesystem;

namespace {

// XDG_CONFIG_HOME counts only when it is an absolute path; otherwise $HOME/.config is used, or
// /.config when HOME is unset.
fs::path config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x);
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".config";
}

}  // namespace

Autostart::Autostart(std::string name, std::string display_name, fs::path program, std::vector<std::string> args)
    : name_(std::move(name)), display_name_(std::move(display_name)), program_(std::move(program)),
      args_(std::move(args)) {}

fs::path Autostart::entry_path() const { return config_home() / "autostart" / (name_ + ".desktop"); }

std::string Autostart::quote_exec_arg(const std::string& arg) {
  // Desktop entry Exec: reserved characters need double quotes, inside which `"`, "`", "$" and
  // "\" are escaped with a backslash; "%" is doubled everywhere.
  bool plain = !arg.empty();
  // Any character outside letters, digits and -_./=:+, forces quoting. So does an empty argument,
  // which comes out as a bare pair of double quotes.
  for (char c : arg) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/' || c == '=' ||
          c == ':' || c == '+' || c == ',')) {
      plain = false;
    }
  }
  std::string out;
  if (plain) return arg;
  out.push_back('"');
  // Example: 50% off becomes "50%% off", and a$b becomes "a\$b".
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Status Autostart::enable() const {
  std::ostringstream e;
  e << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Name=" << display_name_ << "\n"
    << "Exec=" << quote_exec_arg(program_.string());
  for (const auto& a : args_) e << " " << quote_exec_arg(a);
  e << "\n"
    << "Terminal=false\n"
    << "X-GNOME-Autostart-enabled=true\n";
  fs::path path = entry_path();
  if (auto st = ensure_dir(path.parent_path()); !st) return st;
  return write_file_atomic(path, e.str());
}

Status Autostart::disable() const {
  std::error_code ec;
  // A missing entry is no error: std::filesystem::remove reports it through its return value, not
  // through ec, so disabling twice succeeds.
  fs::remove(entry_path(), ec);
  if (ec) return error(ec.message());
  return {};
}

Result<bool> Autostart::is_enabled() const {
  fs::path path = entry_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return error(ec.message());
    return false;
  }
  auto text = read_file(path);
  if (!text) return std::move(text).take_error();
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // Lines are compared whole, after a trailing carriage return is dropped, so a key written with
    // spaces around its equals sign is not recognised.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

}  // namespace zentrova::platform
