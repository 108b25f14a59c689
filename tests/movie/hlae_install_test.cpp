// HLAE's install against the loopback release server: the download, the digest check, the
// redirect rule, the unpack with its refusals, the kept archive and the resumed install.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/fs.h"
#include "movie/hlae_fixture.h"
#include "movie/hlae_install.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ArchiveEntry;
using testing::Reply;
using testing::ReleaseServer;
using testing::ServedRequest;

// Calls value() on the read result directly, so a file that cannot be read stops the test with an
// exception instead of being compared as empty text.
std::string bytes_of(const fs::path& p) { return read_file(p).value(); }

// Opens in binary append mode, so the existing bytes stay and the new ones land at the end; used
// to change a file after a good install so that it no longer matches its recorded digest.
void append(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::app) << bytes; }

// Three installs share one server: the first downloads, the second reuses the intact install and
// only rewrites ffmpeg.ini, and the third unpacks again from the kept archive; the request count
// stays at 1 throughout.
TEST(HlaeInstall, DownloadsChecksUnpacksAndKeepsTheRelease) {
  ReleaseServer s;
  CancelToken token;
  auto paths = install_hlae_into(s.data, s.pin(), token);
  ASSERT_TRUE(paths) << hlae_error_code(paths.error());
  const fs::path dir = s.install_dir();
  EXPECT_EQ(paths->install_dir, dir);
  EXPECT_EQ(paths->hlae_exe, dir / "app/HLAE.exe");
  EXPECT_EQ(paths->hook_dll, dir / "app/x64/AfxHookSource2.dll");
  EXPECT_EQ(paths->sha256, s.digest);
  EXPECT_EQ(bytes_of(dir / "hlae.zip"), s.zip);
  EXPECT_EQ(bytes_of(paths->hlae_exe), testing::stand_in_program());
  EXPECT_EQ(::access(paths->hlae_exe.c_str(), X_OK), 0);
  // The ini uses CRLF line ends, and its Path comes from ZENTROVA_FFMPEG, which the fixture sets.
  EXPECT_EQ(bytes_of(dir / "app/ffmpeg/ffmpeg.ini"), "[Ffmpeg]\r\nPath=/opt/ffmpeg/bin/ffmpeg\r\n");
  // A full listing rather than spot checks, so a leftover part file or any extra output would fail
  // here.
  EXPECT_EQ(testing::tree_listing(dir),
            (std::set<std::string>{"hlae.zip", "app.sha256", "app", "app/HLAE.exe", "app/x64", "app/x64/AfxHookSource2.dll",
                                   "app/readme.txt", "app/ffmpeg", "app/ffmpeg/ffmpeg.ini"}));
  // Each manifest line is a digest, two spaces, then the path relative to app, in this order:
  // HLAE.exe, readme.txt, x64/AfxHookSource2.dll.
  EXPECT_EQ(bytes_of(dir / "app.sha256"),
            testing::sha256_hex(testing::stand_in_program()) + "  HLAE.exe\n" +
                testing::sha256_hex("stand-in release\r\n") + "  readme.txt\n" +
                testing::sha256_hex("hook library bytes") + "  x64/AfxHookSource2.dll\n");
  EXPECT_TRUE(unpacked_release_intact(dir));
  // One request: the default answer serves the archive straight from the pinned path, with no
  // redirect.
  EXPECT_EQ(s.server->request_count(), 1u);

  // Installed: no second download. The ffmpeg named by ffmpeg.ini follows the current one.
  s.home.set_env("ZENTROVA_FFMPEG", "/usr/local/bin/ffmpeg");
  ASSERT_TRUE(install_hlae_into(s.data, s.pin(), token));
  EXPECT_EQ(bytes_of(dir / "app/ffmpeg/ffmpeg.ini"), "[Ffmpeg]\r\nPath=/usr/local/bin/ffmpeg\r\n");
  EXPECT_EQ(s.server->request_count(), 1u);

  // The kept archive without its unpacked release: unpacked again, not downloaded.
  fs::remove_all(dir / "app");
  // Only app was removed and hlae.zip still matches the pin, so the release is rebuilt from the
  // kept archive.
  ASSERT_TRUE(install_hlae_into(s.data, s.pin(), token));
  EXPECT_EQ(bytes_of(paths->hlae_exe), testing::stand_in_program());
  EXPECT_EQ(s.server->request_count(), 1u);
}

TEST(HlaeInstall, TheBuiltInPinTakesItsDigestFromTheSettingsAndNeverSkipsTheCheck) {
  ReleaseServer s;
  CancelToken token;
  ::testing::internal::CaptureStderr();
  // No movie.json exists yet, so the built-in pin has no digest; the install stops before any
  // request and creates no hlae folder.
  auto missing = install_hlae(token);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "hlae: HLAE 2.193.1 has no pinned digest; set \"hlaeSha256\" in movie.json\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(hlae_error_code(missing.error()), "hlaeDigestMissing");
  EXPECT_EQ(s.server->request_count(), 0u);
  EXPECT_FALSE(fs::exists(s.data / "hlae"));

  const fs::path settings = s.home.config() / "com.quillbrook.zentrova/movie.json";
  fs::create_directories(settings.parent_path());
  // A digest of the right length that differs from the served archive's gives hash_mismatch, not
  // the missing-digest error: the check runs instead of being skipped.
  std::ofstream(settings) << R"({"hlaeSha256": ")" << std::string(64, '0') << R"("})";
  auto wrong = install_hlae(token);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), HlaeError::hash_mismatch);

  // Each std::ofstream truncates the settings file, so only the JSON written last is read.
  std::ofstream(settings) << R"({"hlaeSha256": "  )" << s.digest << R"("})";
  EXPECT_FALSE(install_hlae(token));  // a digest in the settings file is 64 digits exactly
  // s.pin().sha256 is the served archive's own digest, written without blanks, so this install
  // succeeds into the built-in version's folder.
  std::ofstream(settings) << R"({"hlaeSha256": ")" << s.pin().sha256 << R"("})";
  auto paths = install_hlae(token);
  ASSERT_TRUE(paths) << hlae_error_code(paths.error());
  EXPECT_EQ(paths->install_dir, s.install_dir());
}

// Every way a download can fail ends with nothing kept: no archive, no part file, no release.
TEST(HlaeInstall, FailedDownloads) {
  // what also selects the size limit below; answer builds the reply from the shared server; log is
  // the exact stderr expected.
  struct Case {
    std::string what;
    std::function<Reply(ReleaseServer&, const ServedRequest&)> answer;
    HlaeError error;
    std::string log;
  };
  const std::string cdn = "https://objects.githubusercontent.com/release/hlae.zip";
  const std::vector<Case> cases{
      {"a wrong digest", [](ReleaseServer&, const ServedRequest&) { return Reply::ok("not the release"); },
       HlaeError::hash_mismatch, "hlae: the download does not match its pinned hash; deleted\n"},
      {"a 404", [](ReleaseServer&, const ServedRequest&) { return Reply::status_only(404); }, HlaeError::download_failed,
       "hlae: GitHub answered 404\n"},
      {"a redirect to http",
       [](ReleaseServer&, const ServedRequest&) { return Reply::redirect(302, "http://github.com/x/hlae.zip"); },
       HlaeError::download_failed, "hlae: download failed: only https is allowed: http\n"},
      {"a redirect to another host",
       [](ReleaseServer&, const ServedRequest&) { return Reply::redirect(302, "https://elsewhere.example/hlae.zip"); },
       HlaeError::download_failed, "hlae: download failed: URL not allowed: https://elsewhere.example/hlae.zip\n"},
      {"a redirect to a host that only ends like the delivery domain",
       [](ReleaseServer&, const ServedRequest&) { return Reply::redirect(302, "https://githubusercontent.com/hlae.zip"); },
       HlaeError::download_failed, "hlae: download failed: URL not allowed: https://githubusercontent.com/hlae.zip\n"},
      {"a fifth redirect in a row",
       [](ReleaseServer&, const ServedRequest& r) {
         // Each hop is built from the previous target's length, so the targets soon settle at
         // /hop6x (six characters) and the same URL repeats; the failure comes from the redirect
         // count alone.
         return Reply::redirect(302, "https://objects.githubusercontent.com/hop" + std::to_string(r.target.size()) + "x");
       },
       HlaeError::download_failed, "hlae: download failed: too many redirects\n"},
      {"an announced length above the limit",
       [](ReleaseServer& s, const ServedRequest&) { return Reply::ok(s.zip); },
       HlaeError::download_failed, "hlae: GitHub answered 200\n"},
      {"a body that grows past the limit",
       [](ReleaseServer& s, const ServedRequest&) {
         // Without Content-Length, the limit can only be caught while the body arrives; no log
         // line is expected for this case.
         Reply r = Reply::ok(s.zip);
         r.content_length = false;
         return r;
       },
       HlaeError::download_failed, ""},
  };
  // One server serves all cases; set_answer swaps the reply, and its lambda captures c by
  // reference, which stays valid for that iteration.
  ReleaseServer s;
  const HlaePin pin = s.pin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.set_answer([&](const ServedRequest& r) { return c.answer(s, r); });
    HlaeDownloadOptions options;
    // Both limit cases allow one byte less than the archive: the announced length is over by
    // exactly 1, and an unannounced body overruns on its last byte.
    if (c.what.find("limit") != std::string::npos) options.max_bytes = s.zip.size() - 1;
    CancelToken token;
    ::testing::internal::CaptureStderr();
    auto got = install_hlae_into(s.data, pin, token, options);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // An empty listing of the version folder means no archive, part file or unpacked file survived
    // the failure.
    EXPECT_EQ(testing::tree_listing(s.install_dir()), std::set<std::string>{});
  }
}

// Four redirects, mixing 301, 302, 307 and 308 and moving between both allowed hosts, give five
// requests; together with the case above, this puts the limit between the fourth and fifth hop.
TEST(HlaeInstall, RedirectsWithinTheCodeHostAndItsDeliveryDomainAreFollowed) {
  ReleaseServer s;
  s.set_answer([&](const ServedRequest& r) {
    // Four redirects: the release page, then three hops on the delivery domain.
    if (r.target == testing::kBuiltInPath) return Reply::redirect(302, "https://objects.githubusercontent.com/a");
    if (r.target == "/a") return Reply::redirect(301, "https://objects.githubusercontent.com/b");
    if (r.target == "/b") return Reply::redirect(307, "https://github.com/c");
    if (r.target == "/c") return Reply::redirect(308, "https://objects.githubusercontent.com/release.zip");
    return Reply::ok(s.zip);
  });
  CancelToken token;
  ASSERT_TRUE(install_hlae_into(s.data, s.pin(), token));
  EXPECT_EQ(s.server->request_count(), 5u);
}

TEST(HlaeInstall, ACancelEndsTheDownloadAndRemovesThePartFile) {
  ReleaseServer s;
  // The reply is set up so the body does not finish on its own; only the token can end this
  // download.
  s.set_answer([&](const ServedRequest&) {
    Reply r;
    r.action = Reply::Action::hang_body;
    r.generated_body = 10'000'000;
    r.cut_after = 1000;
    return r;
  });
  CancelToken token;
  // Waits for the first request, then 100 ms more, so the cancel lands mid-download; the jthread
  // joins when it leaves scope.
  std::jthread canceller([&] {
    s.server->wait_for_requests(1, 10s);
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = install_hlae_into(s.data, s.pin(), token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), HlaeError::cancelled);
  // Finishing well within 10 s shows the cancel ended the transfer rather than a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(testing::tree_listing(s.install_dir()), std::set<std::string>{});
}

// An archive that would write outside its folder is refused whole; nothing is written outside,
// and no release is left half unpacked.
TEST(HlaeInstall, AnArchiveThatEscapesItsFolderIsRefusedAndWritesNothingOutside) {
  using K = ArchiveEntry::Kind;
  struct Case {
    std::string what;
    std::vector<ArchiveEntry> evil;
  };
  // The pid keeps this folder apart from other test runs on the same machine.
  const std::string escape_dir = "/tmp/zentrova-escape-" + std::to_string(::getpid());
  const std::vector<Case> cases{
      {"a dotted name", {{K::file, "../../../../../escaped.txt", "x", 0644, ""}}},
      {"a dotted name inside a folder", {{K::file, "x64/../../../escaped.txt", "x", 0644, ""}}},
      {"a dotted name with backslashes", {{K::file, "..\\..\\..\\escaped.txt", "x", 0644, ""}}},
      {"an absolute name", {{K::file, escape_dir + "/escaped.txt", "x", 0644, ""}}},
      {"a link out and a file through it",
       {{K::symlink, "x64/out", "", 0777, "/tmp"}, {K::file, "x64/out/zentrova-escaped.txt", "x", 0644, ""}}},
      {"a link in place of the launcher", {{K::symlink, "HLAE.exe", "", 0777, "/bin/sh"}}},
  };
  ReleaseServer s;
  // A snapshot of the whole test home, so a write anywhere, not just in the install folder, would
  // show up below.
  const auto before = testing::tree_listing(s.home.root());
  // Each bad entry is tried before and after the good ones, so the refusal cannot depend on
  // whether good files were already written.
  for (const bool evil_first : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (evil_first ? ", first" : ", last"));
      // Clears every earlier attempt, so each case starts with no install at all.
      fs::remove_all(s.data);
      std::vector<ArchiveEntry> entries;
      if (evil_first) entries = c.evil;
      for (auto& e : testing::stand_in_release()) {
        // In the launcher case, the real HLAE.exe is dropped so the link is the only entry with
        // that name.
        if (!(c.what.find("launcher") != std::string::npos && e.name == "HLAE.exe")) entries.push_back(e);
      }
      if (!evil_first) entries.insert(entries.end(), c.evil.begin(), c.evil.end());
      // serve also updates the digest that pin() returns, so the hash check passes and the refusal
      // has to come from the unpack.
      s.serve(testing::make_zip(entries));
      CancelToken token;
      ::testing::internal::CaptureStderr();
      auto got = install_hlae_into(s.data, s.pin(), token);
      const std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), HlaeError::failed);
      // rfind at position 0 tests that the log starts with this prefix.
      EXPECT_EQ(log.rfind("hlae: could not unpack the release: ", 0), 0u) << log;
      // Only the kept archive is new in the whole test home; nothing landed anywhere else.
      auto after = testing::tree_listing(s.home.root());
      for (const auto& p : before) after.erase(p);
      const std::string dir = fs::relative(s.install_dir(), s.home.root()).string();
      const std::string data = fs::relative(s.data, s.home.root()).string();
      // The only new paths are the folders down to the version folder and the kept hlae.zip; the
      // archive stays even though the unpack was refused.
      EXPECT_EQ(after, (std::set<std::string>{data, data + "/hlae", dir, dir + "/hlae.zip"}));
      EXPECT_FALSE(fs::exists(escape_dir));
      EXPECT_FALSE(fs::exists("/tmp/zentrova-escaped.txt"));
    }
  }
}

TEST(HlaeInstall, AnAlteredKeptArchiveRemovesTheVersionAndTheNextInstallDownloadsAgain) {
  ReleaseServer s;
  CancelToken token;
  ASSERT_TRUE(install_hlae_into(s.data, s.pin(), token));
  const fs::path other = s.data / "hlae/2.194";
  fs::create_directories(other);
  // One appended byte is enough to change the archive's digest.
  append(s.install_dir() / "hlae.zip", "x");
  ::testing::internal::CaptureStderr();
  auto got = install_hlae_into(s.data, s.pin(), token);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "hlae: the kept archive no longer matches its pinned hash; removed\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), HlaeError::hash_mismatch);
  EXPECT_FALSE(fs::exists(s.install_dir()));
  EXPECT_TRUE(fs::exists(other));  // other versions are left alone
  // The version folder is gone, so the next install downloads again, which makes two requests in
  // all.
  ASSERT_TRUE(install_hlae_into(s.data, s.pin(), token));
  EXPECT_EQ(s.server->request_count(), 2u);
}

// A file of the unpacked release that changed since it was unpacked is not trusted: the
// install unpacks the checked archive again instead of handing the changed files on.
TEST(HlaeInstall, AnAlteredUnpackedFileIsUnpackedAgainFromTheCheckedArchive) {
  for (const std::string name : {"app/HLAE.exe", "app/x64/AfxHookSource2.dll", "app/readme.txt"}) {
    SCOPED_TRACE(name);
    ReleaseServer s;
    CancelToken token;
    ASSERT_TRUE(install_hlae_into(s.data, s.pin(), token));
    append(s.install_dir() / name, "tampered");
    // Changing any one unpacked file is enough for the intact check to fail.
    EXPECT_FALSE(unpacked_release_intact(s.install_dir()));
    ASSERT_TRUE(install_hlae_into(s.data, s.pin(), token));
    EXPECT_TRUE(unpacked_release_intact(s.install_dir()));
    EXPECT_EQ(bytes_of(s.install_dir() / "app/HLAE.exe"), testing::stand_in_program());
    // Still one request: the repair unpacks from the kept, checked archive instead of downloading.
    EXPECT_EQ(s.server->request_count(), 1u);
  }
}

TEST(HlaeInstall, ANewerPinInstallsIntoItsOwnFolder) {
  ReleaseServer s;
  CancelToken token;
  ASSERT_TRUE(install_hlae_into(s.data, s.pin(), token));
  const std::string url = std::string(kHlaeReleasePrefix) + "v2.194/hlae_2_194.zip";
  // Only the 2.194 release path is served; any other target, including the built-in one, gets a
  // 404.
  s.set_answer([&](const ServedRequest& r) {
    return r.target == "/advancedfx/advancedfx/releases/download/v2.194/hlae_2_194.zip" ? Reply::ok(s.zip)
                                                                                       : Reply::status_only(404);
  });
  HlaePinSlot slot;
  ASSERT_TRUE(slot.set({"2.194", url, s.digest}));
  auto newer = install_hlae_into(s.data, *slot.current(), token);
  ASSERT_TRUE(newer) << hlae_error_code(newer.error());
  EXPECT_EQ(newer->install_dir, s.data / "hlae/2.194");
  // The older version's folder is checked again after the newer install, to show it was left
  // unchanged.
  EXPECT_TRUE(unpacked_release_intact(s.install_dir()));  // 2.193.1 untouched

  // A pin whose URL fails the rule is never fetched.
  const auto requests = s.server->request_count();
  // The query suffix makes the URL fail the rule, so the install refuses it before any request;
  // the unchanged count shows this.
  auto refused = install_hlae_into(s.data, HlaePin{"2.195", std::string(kHlaeReleasePrefix) + "v2.195/x.zip?y", s.digest}, token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), HlaeError::download_failed);
  EXPECT_EQ(s.server->request_count(), requests);
}

TEST(HlaeInstall, TheArchiveCheckReadsTheWholeFileAndIgnoresCaseAndBlanks) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a.zip";
  const std::string bytes(200'000, 'z');  // more than three blocks
  std::ofstream(file, std::ios::binary) << bytes;
  std::string digest = testing::sha256_hex(bytes);
  EXPECT_TRUE(verify_hlae_archive(file, digest));
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Upper case and surrounding blanks are accepted when the archive is checked, unlike the digest
  // in movie.json.
  EXPECT_TRUE(verify_hlae_archive(file, " \t" + upper + "\n"));
  // Flips the last digit between '0' and '1', so the digest always changes whatever it ended with.
  digest.back() = digest.back() == '0' ? '1' : '0';
  EXPECT_FALSE(verify_hlae_archive(file, digest));
  // A file that cannot be opened is refused even when checked against the digest of empty input,
  // so a read failure is never taken for an empty file.
  EXPECT_FALSE(verify_hlae_archive(dir.path() / "missing.zip", testing::sha256_hex("")));
}

}  // namespace
}  // namespace zentrova::movie
