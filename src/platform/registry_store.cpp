/*
 * Keeps a JSON object of keys, each an object of string values, in one file. Every call loads that
 * file afresh through load, and changes go back through write_file_atomic as the whole object.
 */
#include "platform/registry_store.h"

#include <cstdlib>

#include "core/folders.h"
#include "core/fs.h"
#include "core/json.h"

namespace zentrova::platform {

namespace fs = std::filesystem;

namespace {

// A missing file, text that does not parse, or a top level that is not an object all give an empty
// object, so readers see nothing and writers start over.
Json load(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return Json::object();
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return Json::object();
  return j;
}

}  // namespace

fs::path RegistryStore::default_file() {
  fs::path base;
  // XDG_CONFIG_HOME counts only when it is absolute; otherwise $HOME/.config, or /.config when
  // HOME is unset.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : "/") / ".config";
  }
  return base / kAppIdentifier / "registry.json";
}

std::optional<std::string> RegistryStore::read_string(const std::string& key, const std::string& value) const {
  Json j = load(file_);
  auto k = j.find(key);
  if (k == j.end() || !k->is_object()) return std::nullopt;
  auto v = k->find(value);
  if (v == k->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool RegistryStore::delete_value(const std::string& key, const std::string& value) const {
  Json j = load(file_);
  auto k = j.find(key);
  if (k == j.end() || !k->is_object() || !k->contains(value)) return false;
  k->erase(value);
  return write_file_atomic(file_, j.dump(2)).ok();
}

Status RegistryStore::write_string(const std::string& key, const std::string& value, const std::string& text) const {
  Json j = load(file_);
  // A key holding anything but an object is replaced, and what it held is lost.
  if (!j.contains(key) || !j[key].is_object()) j[key] = Json::object();
  j[key][value] = text;
  if (auto st = ensure_dir(file_.parent_path()); !st) return st;
  return write_file_atomic(file_, j.dump(2));
}

}  // namespace zentrova::platform
