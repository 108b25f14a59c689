// Native file dialogs (GtkFileChooserNative: the portal's dialog inside a sandbox, GTK's own
// otherwise), always opened on the main loop.
//
// Threads: `show_file_dialog` from any thread (the dialog runs on the main loop; `done` runs
// there too). `pick_blocking` from a blocking-pool thread only, never the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "host/window.h"

namespace zentrova::platform {

struct FileFilter {
  std::string name;                   // "Videos"
  std::vector<std::string> patterns;  // "*.mp4", "*.mkv"
};

struct FileDialogOptions {
  enum class Mode { open_file, open_files, save_file, pick_folder };
  Mode mode = Mode::open_file;
  std::string title;
  std::vector<FileFilter> filters;
  std::string start_folder;
  std::string file_name;  // suggested name when saving
};

// The chosen paths; empty when the user cancelled, and when there is no display to show the
// dialog on (GTK has opened none: the headless harness, a session without a display).
using FileDialogDone = std::function<void(std::vector<std::string> paths)>;

void show_file_dialog(host::MainLoop& loop, FileDialogOptions options, FileDialogDone done);

Result<std::vector<std::string>> pick_blocking(host::MainLoop& loop, FileDialogOptions options);

}  // namespace zentrova::platform
