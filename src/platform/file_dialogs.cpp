/*
 * Shows a GTK native file chooser on the main loop and passes the chosen paths to a callback.
 * `show_file_dialog` moves the work to the main thread when it is called from another thread.
 * `open_on_main` builds the dialog and hands a heap `DialogCall` holding the callback, along with
 * the dialog reference, to `on_response`, which takes both back, collects local paths and calls
 * `done`. `pick_blocking` waits on a promise that this callback fulfils.
 */
#include "platform/file_dialogs.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "core/log.h"
#include "platform/glib_ptr.h"

namespace zentrova::platform {

namespace {

struct DialogCall {
  FileDialogDone done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the call allocated in `open_on_main`, so it is freed when this callback returns.
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  auto owned = adopt(dialog);  // the reference `open_on_main` handed to this callback
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      auto file = adopt(G_FILE(f->data));
      // Files without a local path, for which g_file_get_path answers null, are skipped.
      if (GCharPtr p{g_file_get_path(file.get())}) paths.emplace_back(p.get());
    }
    g_slist_free(files);
  }
  // Any response other than accept reaches `done` with an empty list.
  if (call->done) call->done(std::move(paths));
}

void open_on_main(FileDialogOptions options, FileDialogDone done) {
  // No usable display (GTK never opened one, as in the headless harness): nothing can be chosen,
  // which is what a cancelled dialog answers. A dialog made without a display would abort.
  if (!gdk_display_get_default()) {
    log_line("dialogs", "no display to show the file dialog on; taken as no choice");
    if (done) done({});
    return;
  }
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (options.mode == FileDialogOptions::Mode::save_file) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  if (options.mode == FileDialogOptions::Mode::pick_folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  // The parent and both button labels are null, so GTK uses its default labels and gives the
  // dialog no transient parent.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(options.title.c_str(), nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.mode == FileDialogOptions::Mode::open_files);
  if (options.mode == FileDialogOptions::Mode::save_file) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.file_name.empty()) gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
  }
  if (!options.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, options.start_folder.c_str());
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new DialogCall{std::move(done)});
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void show_file_dialog(host::MainLoop& loop, FileDialogOptions options, FileDialogDone done) {
  if (loop.on_main_thread()) {
    open_on_main(std::move(options), std::move(done));
    return;
  }
  loop.dispatch([options = std::move(options), done = std::move(done)]() mutable {
    open_on_main(std::move(options), std::move(done));
  });
}

Result<std::vector<std::string>> pick_blocking(host::MainLoop& loop, FileDialogOptions options) {
  // Waiting here would block the main loop that the dialog and its callback need in order to
  // answer.
  if (loop.on_main_thread()) return error("a dialog cannot be awaited on the main thread");
  // The promise is shared so the callback copy held by std::function keeps it alive until the
  // value is set.
  auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
  auto fut = promise->get_future();
  show_file_dialog(loop, std::move(options), [promise](std::vector<std::string> paths) {
    promise->set_value(std::move(paths));
  });
  return fut.get();
}

}  // namespace zentrova::platform
