// "demo_movie_pick" with the real file dialog under Xvfb: it opens in the game's replays folder,
// a chosen demo comes back registered, a cancel answers null.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "demos/command_runner.h"
#include "demos/demo_movie.h"
#include "demos/registry.h"
#include "demos/steam_tree.h"
#include "host/gtk_main_loop.h"
#include "support/temp_home.h"

namespace zentrova::demos {
namespace {

namespace fs = std::filesystem;

// Scans every toplevel window and returns the last visible file chooser dialog, or null if none is
// showing; g_list_free releases only the list nodes, not the windows.
GtkWidget* find_chooser() {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  return found;
}

class PickDialog : public ::testing::Test {
 protected:
  static std::shared_ptr<host::GtkMainLoop> loop;
  static void SetUpTestSuite() {
    ::setenv("GTK_USE_PORTAL", "0", 1);
    // If no main loop can be created, loop stays null and SetUp skips every test in the suite.
    if (auto l = host::GtkMainLoop::create()) loop = std::move(l).value();
  }
  void SetUp() override {
    if (!loop) GTEST_SKIP() << "no display";
  }
};

std::shared_ptr<host::GtkMainLoop> PickDialog::loop;

TEST_F(PickDialog, StartsInTheReplaysFolderAndRegistersTheChoice) {
  testing::TempHome home;
  auto tree = testing::make_steam_tree(home);
  tree.install_game(1);
  const fs::path replays = tree.content_dir(1) / "replays";
  fs::create_directories(replays);
  const fs::path file = replays / "MATCH.DEM";
  std::ofstream(file) << "PBDEMS2";
  host::App app = host::App::create();
  app.set_main_loop(loop);
  auto movie = std::make_shared<DemoMovie>();
  app.manage(movie);

  // The pick runs on another thread because the dialog needs this thread's main loop turning; the
  // future becomes ready only once the dialog gives a response.
  auto answer = std::async(std::launch::async, [&] { return testing::call(app, "demo_movie_pick"); });
  auto ready = [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(loop->run_until([&] { return (chooser = find_chooser()) != nullptr; }, 10000));
  // The dialog learns its folder while it loads.
  std::string folder;
  // The result of this wait is not asserted; the EXPECT_EQ below reports a folder that never
  // arrived.
  loop->run_until([&] {
    gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    folder = f ? f : "";
    g_free(f);
    return !folder.empty();
  }, 5000);
  EXPECT_EQ(fs::path(folder), replays);
  // Each round turns the loop, selects the file, turns it again, then accepts, and waits briefly
  // for the answer; it stops as soon as the answer is ready, after at most 50 rounds.
  for (int i = 0; i < 50 && !ready(); ++i) {
    loop->run_until([] { return false; }, 100);
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), file.c_str());
    loop->run_until([] { return false; }, 50);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    loop->run_until(ready, 200);
  }
  ASSERT_TRUE(ready());
  const host::Answer a = answer.get();
  ASSERT_TRUE(a.json.is_object()) << a.json.dump();
  EXPECT_EQ(a.json["name"], "MATCH.DEM");
  // 7 is the length of "PBDEMS2" written into the file above.
  EXPECT_EQ(a.json["sizeBytes"], 7);
  // The returned demoId must resolve through the movie's registry back to the chosen path.
  EXPECT_EQ(find_demo(*movie, a.json["demoId"].get<std::string>()).value(), file);

  // A second pick is cancelled and must answer JSON null rather than an object.
  auto cancelled = std::async(std::launch::async, [&] { return testing::call(app, "demo_movie_pick"); });
  ASSERT_TRUE(loop->run_until([&] { return (chooser = find_chooser()) != nullptr; }, 10000));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(loop->run_until([&] { return cancelled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                              10000));
  EXPECT_EQ(cancelled.get().json, nullptr);
}

}  // namespace
}  // namespace zentrova::demos
