// The cloud download against the loopback HTTPS test server: names, refusals, limits, bodies
// that are not MP4 clips, existing clips, concurrent downloads and the part file that never stays
// behind. ffmpeg is replaced by a program that fails, so no poster is made here (the end-to-end
// test makes real ones). The clips served are small MP4 files made here: a type box, media data
// and an index with a duration.
#include "library/cloud_download.h"

#include <gtest/gtest.h>

#include <future>

#include "core/folders.h"
#include "core/fs.h"
#include "library/clip_records.h"
#include "net/test_hooks.h"
#include "support/command_client.h"
#include "support/https_server.h"
#include "support/temp_home.h"

namespace zentrova::library {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::Reply;
using testing::ServedRequest;

std::string be32(std::uint64_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string box(std::string_view type, const std::string& payload) {
  return be32(8 + payload.size()) + std::string(type) + payload;
}
const std::string kTypeBox = box("ftyp", "isom" + be32(512) + "isomiso2avc1mp41");
// The index: a movie header (version 0) of 2 s.
std::string index_box() {
  std::string mvhd(100, '\0');
  mvhd.replace(12, 4, be32(1000));
  mvhd.replace(16, 4, be32(2000));
  return box("moov", box("mvhd", mvhd));
}
// An MP4 clip of exactly `size` bytes: the type box, media data, the index.
std::string mp4_clip(std::size_t size) {
  const std::size_t around = kTypeBox.size() + 8 + index_box().size();
  EXPECT_GE(size, around);
  return kTypeBox + box("mdat", testing::generated_bytes(size - around)) + index_box();
}

// Only an MP4 clip is filed: whatever else a server sends (a playlist or concat list naming other
// files, a file whose boxes do not fill it, one without the type box first) is not.
TEST(IsMp4Clip, OnlyFilesWithATypeBoxAndBoxesThatFillThem) {
  testing::TempDir dir;
  const std::string clip = mp4_clip(600);
  const struct {
    const char* name;
    std::string content;
    bool clip;
  } cases[] = {
      {"a clip", clip, true},
      {"HLS playlist",
       "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n../../Private/secret_video.ts\n#EXT-X-ENDLIST\n", false},
      {"concat list", "ffconcat version 1.0\nfile '../../Private/secret_video.mp4'\n", false},
      {"boxes that fill the file, but no type box first", box("free", "xx") + box("mdat", "data") + index_box(), false},
      {"the type box alone", kTypeBox, false},
      {"no index", kTypeBox + box("mdat", testing::generated_bytes(100)), false},
      {"bytes after the last box", clip + "xyz", false},
      {"cut short", clip.substr(0, clip.size() - 10), false},
      {"a box running past the end", kTypeBox + be32(1 << 20) + "mdat" + testing::generated_bytes(100), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "body.mp4.part";
    ASSERT_TRUE(write_file(file, c.content));
    EXPECT_EQ(is_mp4_clip(file), c.clip) << c.name;
  }
  EXPECT_FALSE(is_mp4_clip(dir.path() / "missing.mp4"));
}

TEST(CloudClipFileName, LocalIdOrCloudId) {
  struct Case {
    std::string local, cloud, name;
  };
  const std::vector<Case> cases = {
      {"Zentrova_2024-05-01_20-00-00.5", "c", "Zentrova_2024-05-01_20-00-00.5.mp4"},
      {".hidden", "ab/c-d:e", "Zentrova_Cloud_abc-de.mp4"},
      {"has blank", "xyz", "Zentrova_Cloud_xyz.mp4"},
      {std::string(101, 'a'), "id1", "Zentrova_Cloud_id1.mp4"},
      {std::string(100, 'a'), "id1", std::string(100, 'a') + ".mp4"},
      {"", "id1", "Zentrova_Cloud_id1.mp4"},
      {"../x", "id1", "Zentrova_Cloud_id1.mp4"},
      {"", std::string(80, 'q'), "Zentrova_Cloud_" + std::string(64, 'q') + ".mp4"},
      {"", "//::", "Zentrova_Cloud_.mp4"},
      {"", "\xC3\xA9t\xC3\xA9", "Zentrova_Cloud_t.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_clip_file_name(c.local, c.cloud), c.name) << c.local;
}

class CloudDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    home.set_env("ZENTROVA_FFMPEG", "/bin/false");
    auto r = clips_root();
    ASSERT_TRUE(r);
    root = *r;
  }
  void serve(HttpsTestServer::Handler h) {
    hooks.reset();
    server = HttpsTestServer::start(std::move(h));
    ASSERT_NE(server, nullptr);
    hooks = std::make_unique<net::ScopedTestHooks>(net::TestHooks{server->ca_file(), {}});
  }
  Result<Json> download(const std::string& path, const std::string& local_id = "clip1", const std::string& cloud = "cloud-1",
                        DownloadOptions o = {}) {
    return download_cloud_clip_into(root, server->url(path), local_id, cloud, std::optional<std::string>("  Nice  "), o);
  }
  // Every file in the clips root.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempHome home;
  fs::path root;
  std::unique_ptr<HttpsTestServer> server;
  std::unique_ptr<net::ScopedTestHooks> hooks;
};

TEST_F(CloudDownload, FetchesIntoTheLibraryWithCloudIdAndTitle) {
  const std::string clip = mp4_clip(300000);
  serve([&](const ServedRequest&) { return Reply::ok(clip); });
  auto a = download("/clip");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["name"], "clip1.mp4");
  EXPECT_EQ((*a)["cloudClipId"], "cloud-1");
  EXPECT_EQ((*a)["title"], "Nice");
  EXPECT_TRUE(*read_file(root / "clip1.mp4") == clip);
  auto meta = read_clip_meta(root / "clip1.mp4");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->cloud_clip_id, "cloud-1");
  EXPECT_EQ(meta->title, "Nice");
  EXPECT_EQ(files(), (std::vector<std::string>{"clip1.json", "clip1.mp4"}));
}

TEST_F(CloudDownload, FailuresLeaveNothingBehind) {
  HttpsTestServer::Options plain_opts;
  plain_opts.tls = false;
  auto plain = HttpsTestServer::start(plain_opts, [](const ServedRequest&) { return Reply::ok("x"); });
  const std::string plain_url = plain->url("/x");
  serve([&](const ServedRequest& r) {
    Reply reply;
    if (r.target == "/404") return Reply::status_only(404);
    if (r.target == "/to-http") return Reply::redirect(302, plain_url);
    if (r.target == "/reset") {
      reply.generated_body = 100000;
      reply.action = Reply::Action::cut_body;
      reply.cut_after = 5000;
      return reply;
    }
    reply.body = mp4_clip(1000 + (r.target.find("over") != std::string::npos ? 1 : 0));
    reply.content_length = r.target.find("nolength") == std::string::npos;
    return reply;
  });
  DownloadOptions limit;
  limit.max_bytes = 1000;
  struct Case {
    std::string path;
    std::string log;  // "" for none
  };
  const std::vector<Case> cases = {
      {"/404", "library: storage answered 404\n"},
      {"/to-http", "library: download failed: only https is allowed: http\n"},
      {"/reset", ""},
      {"/over", ""},
      {"/over-nolength", ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto a = download(c.path, "clip1", "cloud-1", limit);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(a) << c.path;
    EXPECT_EQ(a.error(), "downloadFailed") << c.path;
    EXPECT_EQ(log, c.log) << c.path;
    EXPECT_EQ(files(), std::vector<std::string>{}) << c.path;
  }
  EXPECT_EQ(plain->request_count(), 0u);

  // Exactly the limit is accepted, with and without Content-Length.
  for (std::string path : {"/exact", "/exact-nolength"}) {
    auto a = download(path, "ok" + std::to_string(path.size()), "cloud-1", limit);
    ASSERT_TRUE(a) << path << ": " << a.error();
  }

  // A URL that is not https: nothing happens at all.
  for (const std::string& url : std::vector<std::string>{plain->url("/x"), "HTTPS://127.0.0.1/x"}) {
    auto a = download_cloud_clip(url, "clip9", "c", std::nullopt);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "downloadFailed");
  }
  EXPECT_EQ(plain->request_count(), 0u);
}

// A body that is not an MP4 clip is never filed: no clip, no part file, no details. The playlist
// is the one that, filed as a clip, had ffmpeg read a private video it names.
TEST_F(CloudDownload, ABodyThatIsNotAnMp4ClipLeavesNothing) {
  const std::string playlist =
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n../../Private/secret_video.ts\n#EXT-X-ENDLIST\n";
  const std::string clip = mp4_clip(2000);
  serve([&](const ServedRequest& r) {
    if (r.target == "/playlist") return Reply::ok(playlist);
    if (r.target == "/no-type-box") return Reply::ok(box("free", "") + box("mdat", "data") + index_box());
    return Reply::ok(clip + "trailing");
  });
  for (const std::string path : {"/playlist", "/no-type-box", "/trailing"}) {
    ::testing::internal::CaptureStderr();
    auto a = download(path, "clip1", "cloud-1");
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(a) << path;
    EXPECT_EQ(a.error(), "downloadFailed") << path;
    EXPECT_EQ(log, "library: the download is not an MP4 clip\n") << path;
    EXPECT_EQ(files(), std::vector<std::string>{}) << path;
  }
  EXPECT_EQ(server->request_count(), 3u);
}

// A rename that fails takes the part file away too.
TEST_F(CloudDownload, FailedRenameLeavesNoPartFile) {
  serve([](const ServedRequest&) { return Reply::ok(mp4_clip(500)); });
  DownloadOptions o;
  o.rename = [](const fs::path&, const fs::path&) {
    errno = EIO;
    return false;
  };
  auto a = download("/clip", "clip1", "cloud-1", o);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "downloadFailed");
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(CloudDownload, AnExistingClipIsReusedOnlyWhenItIsTheSameCloudClip) {
  const std::string new_body = mp4_clip(700);
  serve([&](const ServedRequest&) { return Reply::ok(new_body); });
  // The same cloud clip: answered at once, nothing fetched, nothing changed.
  ASSERT_TRUE(write_file(root / "clip1.mp4", "old body"));
  ClipMeta meta;
  meta.cloud_clip_id = "cloud-1";
  meta.title = "Old";
  ASSERT_TRUE(store_clip_meta(root / "clip1.mp4", meta).ok());
  auto same = download("/clip", "clip1", "cloud-1");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ((*same)["title"], "Old");
  EXPECT_EQ(server->request_count(), 0u);

  // Another clip of that name (another cloud id, or none): the download gets a name of its own.
  auto other = download("/clip", "clip1", "cloud-2");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ((*other)["name"], "clip1-2.mp4");
  EXPECT_EQ(*read_file(root / "clip1.mp4"), "old body");
  EXPECT_TRUE(*read_file(root / "clip1-2.mp4") == new_body);
  ASSERT_TRUE(write_file(root / "local.mp4", "mine"));
  auto unmarked = download("/clip", "local", "cloud-3");
  ASSERT_TRUE(unmarked) << unmarked.error();
  EXPECT_EQ((*unmarked)["name"], "local-2.mp4");
  EXPECT_EQ(*read_file(root / "local.mp4"), "mine");
  // A second download of cloud-2 finds its copy.
  auto again = download("/clip", "clip1", "cloud-2");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["name"], "clip1-2.mp4");
  EXPECT_EQ(server->request_count(), 2u);
}

// A download never takes a name whose files overlap another clip's: the details of
// "foo.events.mp4" would be foo.mp4's events file, and the events file of "bar.mp4" would be the
// details of "bar.events.mp4". What was there is left as it was, and the download files under
// the next name.
TEST_F(CloudDownload, ANameWhoseSidecarsAreAnotherClipsIsNotTaken) {
  const std::string body = mp4_clip(1500);
  serve([&](const ServedRequest&) { return Reply::ok(body); });
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> there;  // files and their bytes
    std::string local_id;
    std::string filed_as;
  } rows[] = {
      {"a clip's events file", {{"foo.mp4", "clip"}, {"foo.events.json", R"({"game":"cs2","events":[]})"}},
       "foo.events", "foo.events-2.mp4"},
      {"a clip without its events yet", {{"foo.mp4", "clip"}}, "foo.events", "foo.events-2.mp4"},
      {"a clip whose details would be the events", {{"bar.events.mp4", "clip"}}, "bar", "bar-2.mp4"},
      {"that clip with its details", {{"bar.events.mp4", "clip"}, {"bar.events.json", R"({"version":1})"}}, "bar",
       "bar-2.mp4"},
      {"an unrelated clip", {{"baz.mp4", "clip"}}, "foo.events", "foo.events.mp4"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    for (const auto& [name, bytes] : r.there) ASSERT_TRUE(write_file(root / name, bytes));
    auto a = download("/clip", r.local_id, "cloud-7");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)["name"], r.filed_as);
    EXPECT_TRUE(*read_file(root / r.filed_as) == body);
    EXPECT_EQ(read_clip_meta(root / r.filed_as)->cloud_clip_id, "cloud-7");
    for (const auto& [name, bytes] : r.there) EXPECT_EQ(*read_file(root / name), bytes) << name;
  }
}

// Details that cannot be written (a folder comes to "clip1.json" as the clip is filed) fail the
// download and file nothing: a clip without its cloud id would not be known again, and the next
// download of the same cloud clip would be filed beside it as "clip1-2.mp4".
TEST_F(CloudDownload, DetailsThatCannotBeWrittenFileNothing) {
  const std::string body = mp4_clip(3000);
  serve([&](const ServedRequest&) { return Reply::ok(body); });
  DownloadOptions blocked;
  blocked.rename = [this](const fs::path& from, const fs::path& to) {
    fs::create_directory(root / "clip1.json");
    return rename_no_replace(from, to);
  };
  ::testing::internal::CaptureStderr();
  auto failed = download("/clip", "clip1", "cloud-1", blocked);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed) << failed->dump();
  EXPECT_EQ(failed.error(), "downloadFailed");
  EXPECT_NE(log.find("recorder: could not write " + (root / "clip1.json").string()), std::string::npos) << log;
  EXPECT_EQ(files(), std::vector<std::string>{"clip1.json"});  // the folder alone

  fs::remove(root / "clip1.json");
  auto filed = download("/clip");
  ASSERT_TRUE(filed) << filed.error();
  EXPECT_EQ((*filed)["name"], "clip1.mp4");
  EXPECT_EQ(read_clip_meta(root / "clip1.mp4")->cloud_clip_id, "cloud-1");
  auto known = download("/clip");
  ASSERT_TRUE(known) << known.error();
  EXPECT_EQ((*known)["name"], "clip1.mp4");
  EXPECT_EQ(server->request_count(), 2u);
}

// Two downloads of one clip at once: the first pauses half-way while the second starts and
// finishes. Each writes its own part file, so neither clip is damaged.
TEST_F(CloudDownload, TwoDownloadsOfOneClipNeverShareAPartFile) {
  const std::uint64_t size = 4 << 20;
  const std::string expected = mp4_clip(size);
  std::atomic<int> n{0};
  serve([&](const ServedRequest&) {
    Reply r = Reply::ok(expected);
    if (++n == 1) {
      r.action = Reply::Action::answer;
      r.pause_at = size / 2;
      r.pause_for = 600ms;
    }
    return r;
  });
  auto first = std::async(std::launch::async, [&] { return download("/clip", "same", "cloud-9"); });
  ASSERT_TRUE(server->wait_for_requests(1, 10s));
  std::this_thread::sleep_for(150ms);
  auto second = download("/clip", "same", "cloud-9");
  auto first_result = first.get();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(first_result) << first_result.error();
  std::size_t clips = 0;
  for (const auto& name : files()) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".mp4") {
      ++clips;
      EXPECT_TRUE(*read_file(root / name) == expected) << name << " is damaged";
    }
  }
  EXPECT_GE(clips, 1u);
}

}  // namespace
}  // namespace zentrova::library
