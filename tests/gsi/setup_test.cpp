// Game integration setup with a temporary home holding a Steam tree: the token file, both
// config files byte for byte, the listener start and the status commands, a post sent with
// curl, and a port that another program holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/folders.h"
#include "gsi/setup.h"
#include "gsi/steam.h"
#include "gsi_test_support.h"
#include "shell/dispatcher.h"

namespace zentrova::gsi {
namespace {

using zentrova::testing::TempHome;

// Searching again from at + to.size() skips the inserted text, so a replacement that contains the
// pattern is not replaced again and the loop ends.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Reads a fixture template and fills in its {port} and {token} placeholders; a missing fixture
// fails the expectation and gives empty text, so the comparison that follows fails as well.
std::string expected_cfg(const char* name, std::uint16_t port, const std::string& token) {
  auto text = read_file(testing::gsi_fixture(name));
  EXPECT_TRUE(text);
  return replace_all(replace_all(text ? *text : "", "{port}", std::to_string(port)), "{token}", token);
}

// A plain listening socket on a free port: stands for another program holding it.
struct HeldPort {
  // The listening socket; it is set to -1 once released, so release and the destructor together
  // close it at most once.
  int fd = -1;
  std::uint16_t port = 0;
  // Binding with the zero-filled port of addr lets the kernel pick a free loopback port, and
  // getsockname then reads that port back in host byte order.
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldPort() { release(); }
};

// A port that is free now (taken and given back at once).
std::uint16_t free_port() {
  // The socket closes when p leaves scope, so the port is given back before the caller binds it.
  HeldPort p;
  return p.port;
}

// Folders of a made-up Steam install: the main folder under the data home, a second library
// elsewhere, and each game's cfg folder.
struct SteamTree {
  fs::path steam, library;
  fs::path cs2_cfg, dota_cfg;
};

// ~/.local/share/Steam with Counter-Strike 2, and a second library with Dota 2.
SteamTree make_steam_tree(const TempHome& home) {
  SteamTree t;
  t.steam = home.data() / "Steam";
  t.library = home.root() / "games" / "SteamLibrary";
  t.cs2_cfg = t.steam / "steamapps/common/Counter-Strike Global Offensive/game/csgo/cfg";
  t.dota_cfg = t.library / "steamapps/common/dota 2 beta/game/dota/cfg";
  fs::create_directories(t.cs2_cfg);
  fs::create_directories(t.dota_cfg);
  // The library file lists the main folder with one app entry and then the second library twice,
  // so the finder has to drop the repeat.
  std::string vdf = "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + t.steam.string() +
                    "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"730\"\t\t\"1\"\n\t\t}\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                    t.library.string() + "\"\n\t}\n\t\"2\"\n\t{\n\t\t\"path\"\t\t\"" + t.library.string() +
                    "\"\n\t}\n}\n";
  EXPECT_TRUE(write_file(t.steam / "steamapps/libraryfolders.vdf", vdf));
  return t;
}

// Runs a shell command by name and returns its answer if that answer is a JSON string, or "<no
// answer>" otherwise; got is read right after dispatch_command, so the answer must arrive during
// that call.
std::string command(const host::App& app, const char* name) {
  std::optional<host::Answer> got;
  host::InvokeRequest r;
  r.command = name;
  r.responder = host::Responder([&](host::Answer a) { got = std::move(a); });
  EXPECT_TRUE(shell::dispatch_command(app, r));
  if (!got || got->kind != host::Answer::Kind::json || !got->json.is_string()) return "<no answer>";
  return got->json.get<std::string>();
}

// Each game's config text must equal its fixture once the placeholders are filled in.
TEST(GsiConfig, TextMatchesTheGamesFormatByteForByte) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(gsi_config_text(Game::cs2, 3020, token), expected_cfg("cs2_config.cfg", 3020, token));
  EXPECT_EQ(gsi_config_text(Game::dota2, 3021, token), expected_cfg("dota2_config.cfg", 3021, token));
}

TEST(GsiSetup, InstallsBothConfigFilesWithOneTokenAndStartsTheListeners) {
  TempHome home;
  SteamTree tree = make_steam_tree(home);
  testing::GameSideApp g;
  // Both ports are chosen free and set before the runs, which bind them.
  const std::uint16_t cs2_port = free_port(), dota_port = free_port();
  g.links->set_ports(cs2_port, dota_port);

  // Before any run the status is notChecked.
  EXPECT_EQ(command(g.app, "recorder_cs2_status"), "notChecked");
  run_cs2_integration(g.app);
  run_dota2_integration(g.app);

  auto token = read_file(*app_config_dir() / "cs2-token");
  ASSERT_TRUE(token);
  // The token is 32 lowercase hex digits, and only its owner may read or write the file (mode
  // 0600).
  ASSERT_EQ(token->size(), 32u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((*app_config_dir() / "cs2-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The CS2 file goes straight into its cfg folder, while the Dota 2 file goes into a
  // gamestate_integration folder below cfg; both carry the same token.
  EXPECT_EQ(read_file(tree.cs2_cfg / "gamestate_integration_zentrova.cfg").value(),
            expected_cfg("cs2_config.cfg", cs2_port, *token));
  EXPECT_EQ(read_file(tree.dota_cfg / "gamestate_integration" / "gamestate_integration_zentrova.cfg").value(),
            expected_cfg("dota2_config.cfg", dota_port, *token));
  EXPECT_EQ(command(g.app, "recorder_cs2_status"), "waiting");
  EXPECT_EQ(command(g.app, "recorder_dota2_status"), "waiting");
  EXPECT_TRUE(g.cs2->listener_started);
  EXPECT_FALSE(g.cs2->port_busy);
}

TEST(GsiSetup, ACurlPostMovesTheStatusFromWaitingToConnected) {
  TempHome home;
  make_steam_tree(home);
  // The fixture's token, stored as the token file, so the fixture can be sent as it is.
  ASSERT_TRUE(write_file(*app_config_dir() / "cs2-token", "0123456789abcdef0123456789abcdef\n"));
  testing::GameSideApp g;
  const std::uint16_t port = free_port();
  g.links->set_ports(port, free_port());
  run_cs2_integration(g.app);
  ASSERT_EQ(command(g.app, "recorder_cs2_status"), "waiting");
  // The trailing newline in the file is not part of the token the listener checks.
  EXPECT_EQ(g.cs2->token, "0123456789abcdef0123456789abcdef");

  // curl prints only the HTTP status code, which the shell redirects into a file under the
  // temporary home for the check below.
  const std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --data-binary @'" +
                          testing::gsi_fixture("cs2/post_round_live.json").string() + "' http://127.0.0.1:" +
                          std::to_string(port) + "/ > '" + (home.root() / "code").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto code = read_file(home.root() / "code");
  EXPECT_EQ(code ? *code : "", "200");
  // The handler runs on the listener thread right after the reply: wait for it.
  for (int i = 0; i < 2000 && command(g.app, "recorder_cs2_status") != "connected"; ++i) {
    // The wait polls at most 2000 times at 5 ms, 10 s in all, before the final check.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(command(g.app, "recorder_cs2_status"), "connected");
  // The listener thread writes map_name, so it is read under the state's mutex.
  std::lock_guard lock(g.cs2->mu);
  EXPECT_EQ(g.cs2->map_name, "de_mirage");
}

TEST(GsiSetup, APortHeldByAnotherProgramGivesPortBusyUntilItIsFreed) {
  TempHome home;
  make_steam_tree(home);
  testing::GameSideApp g;
  // A plain listener holding the CS2 port makes that integration's bind fail.
  HeldPort held;
  g.links->set_ports(held.port, free_port());
  ::testing::internal::CaptureStderr();
  run_cs2_integration(g.app);
  std::string log = ::testing::internal::GetCapturedStderr();
  // The busy log line names the port; the reason after the colon is not checked.
  EXPECT_NE(log.find("gsi: port " + std::to_string(held.port) + " is busy: "), std::string::npos) << log;
  EXPECT_EQ(command(g.app, "recorder_cs2_status"), "portBusy");
  EXPECT_FALSE(g.cs2->listener_started);
  // The Dota 2 listener is not affected.
  run_dota2_integration(g.app);
  EXPECT_EQ(command(g.app, "recorder_dota2_status"), "waiting");

  // Once the held port is released, the next run binds it and the status turns to waiting.
  held.release();
  run_cs2_integration(g.app);  // the next run (a settings save) binds
  EXPECT_EQ(command(g.app, "recorder_cs2_status"), "waiting");
}

// A Steam folder with no game folders below it gives notFound rather than notChecked.
TEST(GsiSetup, WithoutAGameFolderTheStatusIsNotFound) {
  TempHome home;
  fs::create_directories(home.home() / ".steam" / "steam");
  testing::GameSideApp g;
  g.links->set_ports(free_port(), free_port());
  run_dota2_integration(g.app);
  EXPECT_EQ(command(g.app, "recorder_dota2_status"), "notFound");
}

// A 32-digit hex token in either case, with or without a trailing newline, is kept and its file
// left as written; any other content is replaced by a new lowercase token, written without a
// newline.
TEST(GsiToken, FileContents) {
  struct Row {
    const char* content;
    std::optional<std::string> kept;
  } rows[] = {
      {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
      {"0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
      {"0123456789abcdef0123456789abcde", std::nullopt},    // 31 digits
      {"0123456789abcdef0123456789abcdef0", std::nullopt},  // 33 digits
      {"0123456789abcdef0123456789abcdeg", std::nullopt},
      {"\xFF" "123456789abcdef0123456789abcdef", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.content);
    TempHome home;
    const fs::path file = *app_config_dir() / "cs2-token";
    ASSERT_TRUE(write_file(file, r.content));
    // Each row gets a fresh app, so the token cache starts empty.
    testing::GameSideApp g;
    auto token = gsi_token(g.app);
    ASSERT_TRUE(token);
    if (r.kept) {
      EXPECT_EQ(*token, *r.kept);
      EXPECT_EQ(read_file(file).value(), r.content);  // left as it was
    } else {
      EXPECT_EQ(token->size(), 32u);
      EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(read_file(file).value(), *token);
    }
    // Cached: a later edit of the file is not read again.
    ASSERT_TRUE(write_file(file, "ffffffffffffffffffffffffffffffff"));
    // The token is cached in the app, so a later edit of the file is not read again.
    EXPECT_EQ(gsi_token(g.app), token);
  }
}

TEST(GsiToken, NoneWhenItCannotBeStored) {
  TempHome home;
  // The configuration folder's place is taken by a file.
  fs::create_directories(home.config());
  // A plain file takes the path of the app's configuration folder, so the token file cannot be
  // created.
  ASSERT_TRUE(write_file(home.config() / "com.quillbrook.zentrova", "x"));
  testing::GameSideApp g;
  EXPECT_FALSE(gsi_token(g.app));
  ::testing::internal::CaptureStderr();
  run_cs2_integration(g.app);
  // Without a token the integration logs one line and stops before installing anything, so the
  // status stays notChecked.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "cs2: no token, auto-clip is off\n");
  EXPECT_EQ(command(g.app, "recorder_cs2_status"), "notChecked");
}

// Writes a one-line registry.vdf whose nested keys hold only a SteamPath.
void write_steam_registry(const TempHome& home, const fs::path& steam_path) {
  fs::create_directories(home.home() / ".steam");
  ASSERT_TRUE(write_file(home.home() / ".steam" / "registry.vdf",
                         "\"Registry\" { \"HKCU\" { \"Software\" { \"Valve\" { \"Steam\" { \"SteamPath\" \"" +
                             steam_path.string() + "\" } } } } }"));
}

// Each step adds one folder or registry entry and checks which install the finder reports.
TEST(SteamFolders, RegistryPathFirstThenTheUsualFolders) {
  TempHome home;
  EXPECT_FALSE(steam_install_path());
  fs::create_directories(home.data() / "Steam");
  EXPECT_EQ(steam_install_path(), home.data() / "Steam");
  fs::create_directories(home.home() / ".steam" / "steam");
  // Once both exist, the ~/.steam/steam folder wins over the data-home Steam folder.
  EXPECT_EQ(steam_install_path(), home.home() / ".steam" / "steam");
  // The real Linux registry.vdf has no SteamPath: the folders still decide.
  fs::copy_file(zentrova::testing::shared_dir() / "realdata/steam/registry_linux_minimal_no_steampath.vdf",
                home.home() / ".steam" / "registry.vdf");
  EXPECT_EQ(steam_install_path(), home.home() / ".steam" / "steam");
  // A SteamPath counts only while its folder is there: one left from an earlier installation
  // (gone, or a file in its place) hides nothing.
  const fs::path elsewhere = home.root() / "opt" / "steam";
  write_steam_registry(home, elsewhere);
  EXPECT_EQ(steam_install_path(), home.home() / ".steam" / "steam");
  fs::create_directories(elsewhere);
  EXPECT_EQ(steam_install_path(), elsewhere);
  fs::remove(elsewhere);
  ASSERT_TRUE(write_file(elsewhere, "not a folder"));
  EXPECT_EQ(steam_install_path(), home.home() / ".steam" / "steam");
}

// Each kind of Steam install in a fixture home: where the finder finds the client, and that the
// game-state config lands in the game's cfg folder of that install.
TEST(SteamFolders, EachKindOfInstallGetsTheConfigInItsGameFolder) {
  // Each case lists folders to create, symlinks to lay, the folder the finder must report, the
  // install kind, where the game really lives, and an optional registry SteamPath.
  struct Case {
    const char* name;
    std::vector<const char*> folders;                            // made below the test root
    std::vector<std::pair<const char*, const char*>> links;      // link below the home -> target below the root
    const char* found;                                           // the folder answered, below the home
    SteamKind kind;
    const char* real;                                            // where the game lives, below the root
    const char* registry = nullptr;                              // a SteamPath in registry.vdf, below the root
  };
  const char* flatpak = "home/.var/app/com.valvesoftware.Steam/.local/share/Steam";
  // Notable cases: dangling links left by a removed client are passed over, a native install wins
  // beside a Flatpak, and a SteamPath whose folder is gone is ignored.
  const Case cases[] = {
      {"Steam's own installer", {"home/.local/share/Steam"}, {}, ".local/share/Steam", SteamKind::native,
       "home/.local/share/Steam"},
      {"a distribution's package, both links", {"home/.steam/debian-installation"},
       {{".steam/root", "home/.steam/debian-installation"}, {".steam/steam", "home/.steam/debian-installation"}},
       ".steam/steam", SteamKind::native, "home/.steam/debian-installation"},
      {"only the root link, to another disk", {"disk2/Steam"}, {{".steam/root", "disk2/Steam"}}, ".steam/root",
       SteamKind::native, "disk2/Steam"},
      {"Flatpak", {flatpak}, {}, ".var/app/com.valvesoftware.Steam/.local/share/Steam", SteamKind::flatpak, flatpak},
      {"Flatpak after a removed native client (dangling links)", {flatpak},
       {{".steam/root", "gone/Steam"}, {".steam/steam", "gone/Steam"}},
       ".var/app/com.valvesoftware.Steam/.local/share/Steam", SteamKind::flatpak, flatpak},
      {"native beside Flatpak: the native one", {"home/.local/share/Steam", flatpak}, {}, ".local/share/Steam",
       SteamKind::native, "home/.local/share/Steam"},
      {"a stale registry path before the root link", {"disk2/Steam"}, {{".steam/root", "disk2/Steam"}}, ".steam/root",
       SteamKind::native, "disk2/Steam", "gone/Steam"},
      {"a stale registry path before a Flatpak", {flatpak}, {}, ".var/app/com.valvesoftware.Steam/.local/share/Steam",
       SteamKind::flatpak, flatpak, "gone/Steam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    for (const char* f : c.folders) fs::create_directories(home.root() / f);
    for (const auto& [link, target] : c.links) {
      fs::create_directories((home.home() / link).parent_path());
      // Targets under gone are never created, so those links dangle.
      fs::create_directory_symlink(home.root() / target, home.home() / link);
    }
    if (c.registry) write_steam_registry(home, home.root() / c.registry);
    // The cfg folder is created under the real folder, while the answer is compared with the path
    // under the home, so the finder reports the link it found, not the link's resolved target.
    const fs::path cfg = home.root() / c.real / "steamapps/common/Counter-Strike Global Offensive/game/csgo/cfg";
    fs::create_directories(cfg);

    auto install = find_steam_install();
    ASSERT_TRUE(install);
    EXPECT_EQ(install->folder, home.home() / c.found);
    EXPECT_EQ(install->kind, c.kind);
    EXPECT_EQ(steam_install_path(), home.home() / c.found);

    testing::GameSideApp g;
    g.links->set_ports(free_port(), free_port());
    run_cs2_integration(g.app);
    // The config lands in the game's cfg folder through whichever path was found.
    EXPECT_TRUE(fs::is_regular_file(cfg / "gamestate_integration_zentrova.cfg"));
    EXPECT_EQ(command(g.app, "recorder_cs2_status"), "waiting");
  }
}

TEST(SteamFolders, TheLauncherOfEachKind) {
  TempHome home;
  const fs::path native = home.root() / "Steam";
  fs::create_directories(native);
  // A native install gives a launcher only once its steam.sh exists.
  EXPECT_EQ(steam_launcher({native, SteamKind::native}), std::nullopt);
  ASSERT_TRUE(write_file(native / "steam.sh", "#!/bin/sh\n"));
  EXPECT_EQ(steam_launcher({native, SteamKind::native}), native / "steam.sh");
  // The Flatpak is started through the launcher Flatpak exports, never through its steam.sh.
  const fs::path exported = home.data() / "flatpak/exports/bin/com.valvesoftware.Steam";
  // A Flatpak launcher exported system-wide would be found, so the missing case is checked only on
  // machines without one.
  if (!fs::exists("/var/lib/flatpak/exports/bin/com.valvesoftware.Steam")) {
    EXPECT_EQ(steam_launcher({native, SteamKind::flatpak}), std::nullopt);
  }
  zentrova::testing::put_file(exported, "#!/bin/sh\n");
  // Once the per-user export exists, the Flatpak kind gets that launcher.
  EXPECT_EQ(steam_launcher({native, SteamKind::flatpak}), exported);
}

TEST(SteamFolders, GameFoldersAreSortedAndUnique) {
  TempHome home;
  SteamTree tree = make_steam_tree(home);
  // Counter-Strike 2 also in the second library, but without its config folder: skipped.
  fs::create_directories(tree.library / "steamapps/common/Counter-Strike Global Offensive/game/csgo");
  auto cs2 = find_steam_game_dir("Counter-Strike Global Offensive", {"game", "csgo", "cfg"});
  ASSERT_EQ(cs2.size(), 1u);
  EXPECT_EQ(cs2[0], tree.cs2_cfg);
  // The library listed twice gives one folder.
  EXPECT_EQ(find_steam_game_dir("dota 2 beta", {"game", "dota", "cfg"}).size(), 1u);
}

TEST(GsiSetup, AnEqualConfigFileIsNotRewritten) {
  TempHome home;
  const fs::path file = home.root() / "x.cfg";
  ASSERT_TRUE(write_file(file, "same"));
  // The file's time is set an hour back, so any rewrite would show up as a changed time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(file, old);
  // Equal content counts as success with no write, so the time stays unchanged.
  EXPECT_TRUE(write_if_changed(file, "same"));
  EXPECT_EQ(fs::last_write_time(file), old);
  EXPECT_TRUE(write_if_changed(file, "new"));
  EXPECT_EQ(read_file(file).value(), "new");
  // A missing parent folder is not created, and the call returns false.
  EXPECT_FALSE(write_if_changed(home.root() / "missing" / "x.cfg", "new"));
}

// The status precedence shown here is: notChecked while no install outcome is set, notFound when
// the install failed, then portBusy, then connected while less than 65 s have passed since the
// last payload, and waiting otherwise.
TEST(GsiStatus, ConnectedFor64SecondsAfterAPost) {
  const MonoTime t0 = MonoTime{} + std::chrono::hours(2);
  SetupState s;
  s.install_outcome = true;
  s.last_payload_at = t0;
  // 64,999 ms after the payload still counts as connected; at 65 s the status falls back to
  // waiting.
  EXPECT_EQ(gsi_status(s, t0 + std::chrono::milliseconds(64999)), "connected");
  EXPECT_EQ(gsi_status(s, t0 + std::chrono::seconds(65)), "waiting");
  s.port_busy = true;
  EXPECT_EQ(gsi_status(s, t0 + std::chrono::seconds(65)), "portBusy");
  s.install_outcome = false;
  EXPECT_EQ(gsi_status(s, t0 + std::chrono::seconds(65)), "notFound");
  s.install_outcome.reset();
  EXPECT_EQ(gsi_status(s, t0 + std::chrono::seconds(65)), "notChecked");
}

}  // namespace
}  // namespace zentrova::gsi
