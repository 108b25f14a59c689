// File dialogs on the main loop under Xvfb: the dialog opens from another thread, the user's
// choice (made here through the dialog widget) comes back as paths, a cancel as none.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "host/gtk_main_loop.h"
#include "platform/file_dialogs.h"
#include "support/temp_home.h"

namespace zentrova::platform {
namespace {

namespace fs = std::filesystem;

// Walks every toplevel window and returns the last visible file chooser dialog, or null; only the
// list itself is freed, not the windows in it.
GtkWidget* find_chooser() {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  return found;
}

class Dialogs : public ::testing::Test {
 protected:
  static std::shared_ptr<host::GtkMainLoop> loop;
  // Runs once for the suite: GTK_USE_PORTAL=0 is set before the loop exists so GTK shows its own
  // in-process dialog, which find_chooser can see among the toplevels.
  static void SetUpTestSuite() {
    ::setenv("GTK_USE_PORTAL", "0", 1);
    auto l = host::GtkMainLoop::create();
    // If no loop can be made, loop stays null and SetUp skips every test.
    if (l) loop = std::move(l).value();
  }
  void SetUp() override {
    if (!loop) GTEST_SKIP() << "no display";
  }
};

std::shared_ptr<host::GtkMainLoop> Dialogs::loop;

TEST_F(Dialogs, OpenFromAWorkerAndAcceptAFile) {
  testing::TempDir dir;
  fs::path file = dir.path() / "pick me.mp4";
  std::ofstream(file) << "x";
  FileDialogOptions o;
  o.mode = FileDialogOptions::Mode::open_file;
  o.title = "Pick";
  o.start_folder = dir.path().string();
  o.filters = {{"Videos", {"*.mp4"}}};
  // pick_blocking runs on a worker while this thread drives the loop; capturing by reference holds
  // because fut's destructor waits for the task before o and file go.
  auto fut = std::async(std::launch::async, [&] { return pick_blocking(*loop, o); });
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(loop->run_until([&] { return (chooser = find_chooser()) != nullptr; }, 10000));
  // The dialog accepts once its folder has loaded and the file is selected; retry until it takes.
  auto ready = [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // At most 50 tries, each pumping the loop, selecting the file, pumping again, answering accept
  // and then waiting briefly for the worker's result.
  for (int i = 0; i < 50 && !ready(); ++i) {
    loop->run_until([] { return false; }, 100);
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), file.c_str());
    loop->run_until([] { return false; }, 50);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    loop->run_until(ready, 200);
  }
  ASSERT_TRUE(ready());
  auto paths = fut.get();
  ASSERT_TRUE(paths.ok()) << paths.error();
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ(fs::path(paths->at(0)), file);
}

TEST_F(Dialogs, CancelGivesNoPathsAndTheMainThreadCannotWait) {
  std::optional<std::vector<std::string>> got;
  show_file_dialog(*loop, FileDialogOptions{FileDialogOptions::Mode::save_file, "Save", {}, "", "clip.mp4"},
                   [&](std::vector<std::string> p) { got = std::move(p); });
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(loop->run_until([&] { return (chooser = find_chooser()) != nullptr; }, 10000));
  // A cancel must still call the callback, with an empty list.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(loop->run_until([&] { return got.has_value(); }, 10000));
  EXPECT_TRUE(got->empty());
  // Called on the thread that runs the loop, pick_blocking is expected to answer an error at once
  // instead of waiting for a dialog only this thread could serve.
  EXPECT_FALSE(pick_blocking(*loop, FileDialogOptions{}).ok());
}

}  // namespace
}  // namespace zentrova::platform
