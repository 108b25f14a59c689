// The updater against a loopback HTTPS server: a signed bundle is checked, downloaded with
// progress and swapped into a temporary install folder; a bad signature, another key, an
// altered or truncated download, and unsafe or foreign bundles are refused and change nothing.
// The key pair is made by the test.
#include "update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "net/test_hooks.h"
#include "support/https_server.h"
#include "support/minisign_signer.h"
#include "support/tar_bundle.h"
#include "support/temp_home.h"
#include "update/manifest.h"

namespace zentrova::update {
namespace {

using testing::HttpsTestServer;
using testing::Reply;
using testing::ServedRequest;
using testing::TarEntry;
using testing::TestSigningKey;

// The identifier written into install markers; install compares both the folder's marker and the
// bundle's marker with it.
constexpr const char* kId = "com.quillbrook.zentrova";

// Marker contents: a JSON object with the identifier and the version.
std::string marker(const std::string& version, const std::string& id = kId) {
  return Json{{"identifier", id}, {"version", version}}.dump();
}

// The mode is set after writing, so the program file gets the executable bit a test asks for
// whatever the umask is.
void write(const fs::path& p, const std::string& text, int mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry below a folder: files with their bytes, links with their targets.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code constructor gives an end iterator for a missing folder, so the snapshot is
  // empty instead of throwing.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(dir).string();
    // Tested before is_regular_file, which follows links; a link is recorded by its target text,
    // so a link to a file is not mistaken for the file.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read(it->path());
    } else {
      // Folders and other kinds are recorded as "/", so an added or removed empty folder still
      // changes the snapshot.
      out[rel] = "/";
    }
  }
  return out;
}

// The smallest bundle install accepts: the marker with the target version, an executable program,
// a folder, a file, and a relative link inside that folder. Tests below index e[0] as the marker
// and e[1] as the program, so the order matters.
std::vector<TarEntry> good_entries(const std::string& version = "0.9.0") {
  return {
      {kInstallMarker, marker(version)},
      {"zentrova", "new program", TarEntry::Kind::file, 0755},
      {"lib", "", TarEntry::Kind::folder, 0755},
      {"lib/new.so", "new library"},
      {"lib/current.so", "new.so", TarEntry::Kind::symlink, 0777},
  };
}

// Members initialise in declaration order, so root comes before the paths under it, and key and
// bundle come before signature; reordering them would read unconstructed members.
class UpdaterTest : public ::testing::Test {
 protected:
  testing::TempDir root;
  fs::path install = root.path() / "app";
  fs::path downloads = root.path() / "downloads";
  TestSigningKey key = TestSigningKey::generate();
  std::string bundle = testing::make_tar_gz(good_entries());
  std::string signature = key.sign(bundle);
  std::string manifest_version = "0.9.0";

  // What the bundle route answers; the test changes it.
  std::mutex mu;
  std::function<Reply()> bundle_reply = [this] { return Reply::ok(bundle); };
  std::function<Reply()> manifest_reply;
  std::unique_ptr<HttpsTestServer> server;
  std::unique_ptr<net::ScopedTestHooks> hooks;

  // The install starts at 0.8.0 with an old library, so a successful install must both add the new
  // files and drop lib/old.so.
  void SetUp() override {
    write(install / kInstallMarker, marker("0.8.0"));
    write(install / "zentrova", "old program", 0755);
    write(install / "lib/old.so", "old library");
    server = HttpsTestServer::start([this](const ServedRequest& r) {
      std::lock_guard lock(mu);
      // manifest() is built per request, so a change to signature or manifest_version shows up on
      // the next check.
      if (r.target == "/desktop/latest.json") return manifest_reply ? manifest_reply() : Reply::ok(manifest());
      if (r.target == "/bundle.tar.gz") return bundle_reply();
      return Reply::status_only(404);
    });
    ASSERT_NE(server, nullptr);
    // While the hooks live, the network code trusts the test server's certificate authority.
    hooks = std::make_unique<net::ScopedTestHooks>(net::TestHooks{server->ca_file(), {}});
  }

  // The entry is keyed by platform_key(), so the updater finds its own entry, and its url points
  // back at this server's bundle route.
  std::string manifest() const {
    return Json{{"version", manifest_version},
                {"notes", "Better clips"},
                {"pub_date", "2025-03-04T05:06:07Z"},
                {"platforms", {{platform_key(), {{"url", server->url("/bundle.tar.gz")}, {"signature", signature}}}}}}
        .dump();
  }

  // A fresh Updater on each call. It uses the test key unless another base64 key is passed, has
  // current version 0.8.0, and works in the temporary install and downloads folders.
  Updater updater(std::string pubkey = {}) const {
    UpdaterOptions o;
    o.endpoints = {server->url("/desktop/latest.json")};
    o.pubkey = pubkey.empty() ? key.public_key_base64() : pubkey;
    o.current_version = "0.8.0";
    o.identifier = kId;
    o.install_dir = install;
    o.download_dir = downloads;
    return Updater(o);
  }

  // check returns an expected holding an optional update, and both layers must hold; otherwise a
  // default Update comes back, so later expectations fail rather than crash.
  Update offered() {
    auto u = updater().check(CancelToken());
    EXPECT_TRUE(u) << u.error().text;
    EXPECT_TRUE(u && u->has_value());
    return u && u->has_value() ? *u.value() : Update{};
  }

  // An absent folder and an empty one both count, since a refused download may or may not have
  // created it.
  bool downloads_empty() const { return !fs::exists(downloads) || fs::is_empty(downloads); }
};

TEST_F(UpdaterTest, ASignedBundleIsCheckedDownloadedAndSwappedIn) {
  Update u = offered();
  EXPECT_EQ(u.version, "0.9.0");
  EXPECT_EQ(u.current_version, "0.8.0");
  EXPECT_EQ(u.date, "2025-03-04T05:06:07Z");
  EXPECT_EQ(u.body, "Better clips");
  const Json j = u.to_json();
  EXPECT_EQ(j["version"], "0.9.0");
  EXPECT_EQ(j["rawJson"]["notes"], "Better clips");

  std::vector<DownloadProgress> seen;
  // Every progress report is kept: the first must be at 0, and the last must equal both the full
  // size and the Content-Length.
  auto file = updater().download(u, [&](const DownloadProgress& p) { seen.push_back(p); }, CancelToken());
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(read(file.value()), bundle);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().downloaded, 0u);
  EXPECT_EQ(seen.back().downloaded, bundle.size());
  EXPECT_EQ(seen.back().content_length, bundle.size());

  // install returns an optional error, so having no value means success.
  ASSERT_FALSE(updater().install(u, file.value()).has_value());
  auto after = snapshot(install);
  EXPECT_EQ(after["zentrova"], "new program");
  EXPECT_EQ(after["lib/new.so"], "new library");
  EXPECT_EQ(after["lib/current.so"], "-> new.so");
  // The old library is gone: the folder is replaced as a whole, not merged.
  EXPECT_EQ(after.count("lib/old.so"), 0u);
  EXPECT_EQ(Json::parse(after[kInstallMarker])["version"], "0.9.0");
  struct stat st {};
  ASSERT_EQ(::stat((install / "zentrova").c_str(), &st), 0);
  // The 0755 mode from the bundle entry survives extraction.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // Nothing is left beside the install folder: the old version is gone.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(root.path())) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"app", "downloads"}));
}

TEST_F(UpdaterTest, NoNewerVersionIsNoUpdate) {
  struct Case {
    const char* name;
    std::function<Reply()> reply;
  } cases[] = {
      {"same version", [this] { manifest_version = "0.8.0"; return Reply::ok(manifest()); }},
      {"older version", [this] { manifest_version = "0.7.9"; return Reply::ok(manifest()); }},
      {"pre-release of this version", [this] { manifest_version = "0.8.0-rc.1"; return Reply::ok(manifest()); }},
      {"no content", [] { return Reply::status_only(204); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      // Set under mu, because the server thread reads manifest_reply.
      manifest_reply = c.reply;
    }
    auto u = updater().check(CancelToken());
    ASSERT_TRUE(u) << u.error().text;
    EXPECT_FALSE(u->has_value());
  }
}

TEST_F(UpdaterTest, CheckFailuresHaveTheirKinds) {
  struct Case {
    const char* name;
    std::function<Reply()> reply;
    UpdateErrorKind kind;
  } cases[] = {
      {"server error", [] { return Reply::status_only(500); }, UpdateErrorKind::network},
      {"not a manifest", [] { return Reply::ok("<html>"); }, UpdateErrorKind::manifest},
      {"no entry for this platform",
       [] { return Reply::ok(R"({"version":"1.0.0","platforms":{"other-os":{"url":"u","signature":"s"}}})"); },
       UpdateErrorKind::no_platform},
  };
  // A 500 is a network failure, a non-JSON body a manifest failure, and an entry only for another
  // OS is no_platform.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      manifest_reply = c.reply;
    }
    auto u = updater().check(CancelToken());
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind, c.kind) << u.error().text;
  }
  UpdaterOptions none;
  none.current_version = "0.8.0";
  // With no endpoints, check fails with no_endpoint.
  auto u = Updater(none).check(CancelToken());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind, UpdateErrorKind::no_endpoint);
}

TEST_F(UpdaterTest, RefusedDownloadsLeaveNothingAndInstallNothing) {
  const TestSigningKey other = TestSigningKey::generate();
  std::string altered = bundle;
  // XOR with 0x5a changes one byte in the middle and keeps the length, so only the signature check
  // can notice it.
  altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x5a);
  // A case's signature goes into the manifest and its reply into the bundle route; offered() then
  // fetches a manifest carrying that signature.
  struct Case {
    const char* name;
    std::string signature;
    std::function<Reply()> reply;
    UpdateErrorKind kind;
  } cases[] = {
      {"bad signature", key.sign("other bytes"), [this] { return Reply::ok(bundle); }, UpdateErrorKind::signature},
      {"another key's signature", other.sign(bundle), [this] { return Reply::ok(bundle); },
       UpdateErrorKind::signature},
      {"altered download", key.sign(bundle), [altered] { return Reply::ok(altered); }, UpdateErrorKind::signature},
      {"truncated download", key.sign(bundle),
       [this] {
         Reply r = Reply::ok(bundle);
         // cut_body stops after half the bytes while Content-Length promised all of them, so the
         // short read is a network error before any signature check.
         r.action = Reply::Action::cut_body;
         r.cut_after = bundle.size() / 2;
         return r;
       },
       UpdateErrorKind::network},
      {"truncated download without a length", key.sign(bundle),
       [this] {
         Reply r = Reply::ok(bundle.substr(0, bundle.size() - 10));
         // Without a length, the short body looks complete to the client, so only the signature
         // check catches it.
         r.content_length = false;
         return r;
       },
       UpdateErrorKind::signature},
      {"missing bundle", key.sign(bundle), [] { return Reply::status_only(404); }, UpdateErrorKind::network},
  };
  // Taken once: every refused case must leave the install exactly as it was and nothing in
  // downloads.
  const auto before = snapshot(install);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      signature = c.signature;
      bundle_reply = c.reply;
    }
    Update u = offered();
    auto file = updater().download(u, nullptr, CancelToken());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, c.kind) << file.error().text;
    EXPECT_TRUE(downloads_empty());
    EXPECT_EQ(snapshot(install), before);
  }
}

TEST_F(UpdaterTest, InstallChecksTheFileAgain) {
  Update u = offered();
  auto file = updater().download(u, nullptr, CancelToken());
  ASSERT_TRUE(file) << file.error().text;
  const auto before = snapshot(install);
  // Changed on disk after the download.
  std::ofstream(file.value(), std::ios::binary | std::ios::app) << "x";
  // install checks the file against the configured key again instead of relying on the earlier
  // download check, so a file changed on disk or a different key is refused as signature.
  auto f = updater().install(u, file.value());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, UpdateErrorKind::signature);
  // Installed with a key that is not the signer's.
  auto other = updater(TestSigningKey::generate().public_key_base64()).install(u, file.value());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->kind, UpdateErrorKind::signature);
  EXPECT_EQ(snapshot(install), before);
}

TEST_F(UpdaterTest, CancelEndsTheDownload) {
  {
    std::lock_guard lock(mu);
    bundle_reply = [this] {
      Reply r = Reply::ok(bundle);
      r.action = Reply::Action::hang_body;
      // hang_body sends 10 bytes and then stalls, so the download can only end by cancellation.
      r.cut_after = 10;
      return r;
    };
  }
  Update u = offered();
  CancelToken cancel;
  auto file = updater().download(
      u,
      [&](const DownloadProgress& p) {
        // Cancelling from inside the progress callback once 10 bytes have arrived; the partial
        // file must then be removed.
        if (p.downloaded >= 10) cancel.cancel();
      },
      cancel);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, UpdateErrorKind::cancelled);
  EXPECT_TRUE(downloads_empty());
}

// Drives install_bundle directly on an archive file, with no network and no signature, against an
// install folder marked as 0.8.0.
class BundleTest : public ::testing::Test {
 protected:
  testing::TempDir root;
  fs::path install = root.path() / "app";
  fs::path archive = root.path() / "bundle.tar.gz";

  void SetUp() override {
    write(install / kInstallMarker, marker("0.8.0"));
    write(install / "zentrova", "old program", 0755);
  }
  InstallTarget target() const {
    InstallTarget t;
    t.install_dir = install;
    t.identifier = kId;
    t.version = "0.9.0";
    return t;
  }
  // The root's entries, sorted, show whether a staging or backup folder was left beside the
  // install.
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BundleTest, UnsafeOrForeignBundlesAreRefusedAndChangeNothing) {
  auto with = [](std::vector<TarEntry> extra) {
    auto e = good_entries();
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  auto without = [](const std::string& name) {
    auto e = good_entries();
    std::erase_if(e, [&](const TarEntry& t) { return t.name == name; });
    return e;
  };
  // Each case changes the good bundle in one way: a path escaping it, a hard link, a link leaving
  // it, a missing or foreign marker, a version other than the target's, or a missing or
  // non-executable program.
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    UpdateErrorKind kind;
  } cases[] = {
      {"absolute name", with({{"/tmp/zentrova-evil", "x"}}), UpdateErrorKind::bundle},
      {"name above the bundle", with({{"lib/../../evil", "x"}}), UpdateErrorKind::bundle},
      {"hard link", with({{"lib/hard", "zentrova", TarEntry::Kind::hardlink}}), UpdateErrorKind::bundle},
      {"absolute link", with({{"lib/passwd", "/etc/passwd", TarEntry::Kind::symlink, 0777}}), UpdateErrorKind::bundle},
      {"link above the bundle", with({{"lib/up", "../../x", TarEntry::Kind::symlink, 0777}}), UpdateErrorKind::bundle},
      {"no marker", without(kInstallMarker), UpdateErrorKind::bundle},
      {"another program's marker",
       [] {
         auto e = good_entries();
         e[0].content = marker("0.9.0", "org.example.other");
         return e;
       }(),
       UpdateErrorKind::bundle},
      {"another version", good_entries("0.9.1"), UpdateErrorKind::bundle},
      {"no program", without("zentrova"), UpdateErrorKind::bundle},
      {"program not executable",
       [] {
         auto e = good_entries();
         e[1].mode = 0644;
         return e;
       }(),
       UpdateErrorKind::bundle},
  };
  const auto before = snapshot(install);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same archive path is rewritten for every case.
    write(archive, testing::make_tar_gz(c.entries));
    auto f = install_bundle(archive, target());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, c.kind) << f->text;
    EXPECT_EQ(snapshot(install), before);
    // After a refusal, only the install folder and the archive remain in root.
    EXPECT_EQ(beside(), (std::vector<std::string>{"app", "bundle.tar.gz"}));
  }
  // The absolute entry must never have been written outside the bundle.
  EXPECT_FALSE(fs::exists("/tmp/zentrova-evil"));
}

TEST_F(BundleTest, LimitsAndDamage) {
  auto t = target();
  // good_entries has five entries, so a limit of 3 is exceeded.
  t.limits.max_entries = 3;
  write(archive, testing::make_tar_gz(good_entries()));
  auto many = install_bundle(archive, t);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->kind, UpdateErrorKind::bundle);

  t = target();
  // A limit of 10 bytes is below the content alone; "new program" is already 11 bytes.
  t.limits.max_bytes = 10;
  auto big = install_bundle(archive, t);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->kind, UpdateErrorKind::bundle);

  const std::string whole = testing::make_tar_gz(good_entries());
  // Cut inside the first file's bytes.
  write(archive, whole.substr(0, 60));
  auto cut = install_bundle(archive, target());
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->kind, UpdateErrorKind::bundle);
  // A damaged archive leaves the old program in place and no leftovers beside it.
  EXPECT_EQ(read(install / "zentrova"), "old program");
  EXPECT_EQ(beside(), (std::vector<std::string>{"app", "bundle.tar.gz"}));
}

TEST_F(BundleTest, OnlyAnInstallFolderOfOursIsReplaced) {
  write(archive, testing::make_tar_gz(good_entries()));
  // A folder without the marker (a system folder, a build tree) is never replaced.
  fs::remove(install / kInstallMarker);
  auto f = install_bundle(archive, target());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, UpdateErrorKind::install_folder);
  EXPECT_EQ(read(install / "zentrova"), "old program");

  // A marker from another program is refused in the same way as a missing one.
  write(install / kInstallMarker, marker("0.8.0", "org.example.other"));
  f = install_bundle(archive, target());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, UpdateErrorKind::install_folder);

  auto relative = target();
  // A relative install path is refused as install_folder, like an unmarked folder.
  relative.install_dir = "app";
  f = install_bundle(archive, relative);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, UpdateErrorKind::install_folder);
}

TEST_F(BundleTest, AFolderThisUserCannotWriteIsAClearError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write every folder";
  write(archive, testing::make_tar_gz(good_entries()));
  ::chmod(install.c_str(), 0555);
  auto f = install_bundle(archive, target());
  ::chmod(install.c_str(), 0755);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, UpdateErrorKind::install_folder);
  // The error text must name the cause, not only its kind.
  EXPECT_NE(f->text.find("not writable"), std::string::npos) << f->text;
  EXPECT_EQ(read(install / "zentrova"), "old program");
}

}  // namespace
}  // namespace zentrova::update
