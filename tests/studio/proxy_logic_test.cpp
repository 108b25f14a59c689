// The proxy cache's pure parts: the transcode's argument list, the source probe, the decision,
// the status record, the proxy file name and the cache sweep.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "core/fs.h"
#include "recorder/encoders.h"
#include "recorder/settings.h"
#include "studio/proxy_cache.h"
#include "studio/proxy_prepare.h"
#include "studio/proxy_worker.h"
#include "support/temp_home.h"

namespace zentrova::studio {
namespace {

using zentrova::testing::TempDir;
using zentrova::testing::TempHome;

// This is the expected scale filter. A landscape source gets height min(720, ih) and a portrait
// source gets width min(720, iw); the other side is -2, which keeps the aspect ratio at an even
// size.
constexpr const char* kScale = "scale='if(gte(iw,ih),-2,min(720,iw))':'if(gte(iw,ih),min(720,ih),-2)'";

// Builds a 2560x1440 probe with the given duration and frame rate. The third text is the input
// path, which the arguments show as "file:/videos/clip.mp4".
ProxyJob job_with(std::optional<double> fps, std::optional<double> duration = 10.0) {
  return ProxyJob{SourceProbe{duration, fps, 2560, 1440}, "C:/clip.mp4", "/videos/clip.mp4",
                  "/cache/0123456789abcdef.mp4"};
}

// A 120 fps source gets an fps=60 filter and -g 60. The software encoder alone gets thread limits,
// both before the input and after the encoder arguments.
TEST(ProxyArgs, FullListForTheSoftwareEncoder) {
  auto job = job_with(120.0);
  std::vector<std::string> want = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-threads", "2",
                                   "-protocol_whitelist", "file", "-format_whitelist",
                                   "mov,mp4,matroska,webm,mp3,aac,wav,flac", "-i", "file:/videos/clip.mp4", "-copyts", "-start_at_zero", "-map", "0:v:0",
                                   "-map", "0:a:0?", "-vf", std::string(kScale) + ",fps=60,format=yuv420p",
                                   "-c:v", "libx264"};
  // The rate-control arguments come from the recorder's encoder table, so the test pins only where
  // they go, not what they are.
  auto enc = recorder::encoder_args("libx264", recorder::CaptureQuality::medium, 6000);
  ASSERT_FALSE(enc.empty());
  want.insert(want.end(), enc.begin(), enc.end());
  want.insert(want.end(), {"-threads", "2", "-filter_threads", "1", "-g", "60", "-force_key_frames",
                           "expr:gte(t,n_forced*1)", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-movflags",
                           "+faststart", "-progress", "pipe:1", "-nostats", "-f", "mp4",
                           "/cache/0123456789abcdef.part"});
  EXPECT_EQ(proxy_transcode_args(job, "libx264", "/cache/0123456789abcdef.part"), want);
}

// The part after "-g" for the other encoders, and their filters.
TEST(ProxyArgs, EncoderSpecificArguments) {
  // Each row gives the keyframe interval: the rate rounded with halves away from zero, at least 1,
  // and 60 when the rate is unknown. For example, 29.5 gives 30 and 0.3 gives 1. An fps filter
  // appears for 60.6 but not for 60.4.
  const struct {
    const char* encoder;
    std::optional<double> fps;
    const char* filter_tail;
    const char* interval;
    std::vector<std::string> after_key_frames;
  } rows[] = {
      {"h264_nvenc", 23.976, ",format=nv12", "24", {"-forced-idr", "1"}},
      {"h264_qsv", std::nullopt, ",format=nv12", "60", {"-idr_interval", "0", "-forced_idr", "1"}},
      {"h264_amf", 60.4, ",format=nv12", "60", {}},
      {"h264_amf", 60.6, ",fps=60,format=nv12", "60", {}},
      {"h264_nvenc", 29.5, ",format=nv12", "30", {"-forced-idr", "1"}},  // halves away from zero
      {"h264_nvenc", 0.3, ",format=nv12", "1", {"-forced-idr", "1"}},    // at least one frame
  };
  for (const auto& r : rows) {
    auto args = proxy_transcode_args(job_with(r.fps), r.encoder, "/p.part");
    SCOPED_TRACE(std::string(r.encoder) + " " + (r.fps ? std::to_string(*r.fps) : "unknown"));
    auto vf = std::find(args.begin(), args.end(), "-vf");
    ASSERT_NE(vf, args.end());
    EXPECT_EQ(*(vf + 1), std::string(kScale) + r.filter_tail);
    // Hardware encoders get no thread limits at all.
    EXPECT_EQ(std::count(args.begin(), args.end(), "-threads"), 0);
    EXPECT_EQ(std::count(args.begin(), args.end(), "-filter_threads"), 0);
    auto g = std::find(args.begin(), args.end(), "-g");
    ASSERT_NE(g, args.end());
    EXPECT_EQ(*(g + 1), r.interval);
    // g+4 skips "-g", the interval, "-force_key_frames" and its expression. For h264_nvenc the
    // next two items are "-forced-idr" and "1", and then "-c:a".
    std::vector<std::string> after(g + 4, g + 4 + static_cast<long>(r.after_key_frames.size()));
    EXPECT_EQ(after, r.after_key_frames);
    EXPECT_EQ(*(g + 4 + static_cast<long>(r.after_key_frames.size())), "-c:a");
    EXPECT_EQ(args.back(), "/p.part");
  }
}

TEST(ProxyProbe, ReadsDurationSizeAndFrameRate) {
  // The second video stream, at 640x480, must be ignored. The size and rate come from the first
  // video stream: 00:01:23.45 gives 83.45 seconds.
  const std::string example =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x.mp4':\n"
      "  Duration: 00:01:23.45, start: 0.000000, bitrate: 6012 kb/s\n"
      "  Stream #0:0[0x1](und): Audio: aac (LC), 48000 Hz, stereo, fltp, 128 kb/s\n"
      "  Stream #0:1: Video: h264 (High), yuv420p(tv, bt709, progressive), 2560x1440 [SAR 1:1 DAR 16:9], "
      "12000 kb/s, 59.94 fps, 59.94 tbr, 60k tbn\n"
      "  Stream #0:2: Video: mjpeg, 640x480, 90k tbr\n";
  // Rows cover these cases: tbr used when there is no fps figure; a later fps figure beating an
  // earlier tbr; sizes with a '+' sign; a bad or two-part duration dropping only the duration; and
  // no probe at all without a nonzero video size.
  const struct {
    std::string name;
    std::string listing;
    bool found;
    std::optional<double> duration;
    std::optional<double> fps;
    std::uint32_t width, height;
  } rows[] = {
      {"example", example, true, 83.45, 59.94, 2560, 1440},
      {"tbr only", "Duration: N/A\nStream #0:0: Video: vp9, yuv420p, 1920x1080, 30 tbr, 1k tbn\n", true,
       std::nullopt, 30.0, 1920, 1080},
      {"fps after tbr wins", "Stream #0:0: Video: h264, 1280x720, 24 tbr, 25 fps\n", true, std::nullopt, 25.0, 1280,
       720},
      {"no rate", "  Duration: 01:00:00.00, start\nStream #0:0: Video: rawvideo, +640x+360\n", true, 3600.0,
       std::nullopt, 640, 360},
      {"bad duration piece", "Duration: 00:xx:10.00,\nStream #0:0: Video: h264, 320x240, 10 fps\n", true,
       std::nullopt, 10.0, 320, 240},
      {"two pieces only", "Duration: 01:10.00,\nStream #0:0: Video: h264, 320x240\n", true, std::nullopt,
       std::nullopt, 320, 240},
      {"audio only", "Duration: 00:00:05.00,\nStream #0:0: Audio: mp3, 44100 Hz\n", false, {}, {}, 0, 0},
      {"zero size", "Stream #0:0: Video: h264, 0x720, 30 fps\n", false, {}, {}, 0, 0},
      {"no size", "Stream #0:0: Video: h264, 30 fps\n", false, {}, {}, 0, 0},
      {"empty", "", false, {}, {}, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = parse_proxy_probe(r.listing);
    ASSERT_EQ(p.has_value(), r.found);
    if (!p) continue;
    EXPECT_EQ(p->width, r.width);
    EXPECT_EQ(p->height, r.height);
    ASSERT_EQ(p->duration.has_value(), r.duration.has_value());
    if (p->duration) {
      EXPECT_NEAR(*p->duration, *r.duration, 1e-9);
    }
    EXPECT_EQ(p->fps, r.fps);
  }
}

// The rows show these rules. A short side above 1080 needs a proxy (1081x1081 yes, 1081x1080 no,
// 1080x1920 no). A rate of 59.94 needs one but 30.5 does not. A large file alone is enough. An
// unknown rate alone is not.
TEST(ProxyProbe, WhichSourcesNeedAProxy) {
  const struct {
    std::uint32_t w, h;
    std::optional<double> fps;
    std::uint64_t bytes;
    bool needed;
  } rows[] = {
      {1920, 1080, 30.0, 400'000'000, false},   {1920, 1080, 59.94, 400'000'000, true},
      {1920, 1080, 30.0, 600'000'000, true},    {1080, 1920, 30.0, 400'000'000, false},
      {2560, 1440, 30.0, 400'000'000, true},    {1920, 1080, std::nullopt, 524288000, false},
      {1920, 1080, std::nullopt, 524288001, true}, {1920, 1080, 30.5, 1, false},
      {1081, 1080, 30.0, 1, false},             {1081, 1081, 30.0, 1, true},
  };
  for (const auto& r : rows) {
    SourceProbe p{std::nullopt, r.fps, r.w, r.h};
    // The size reaches proxy_needed only as this flag. The rows at 524288000 and 524288001 bytes
    // pin kLargeSourceBytes at that boundary.
    EXPECT_EQ(proxy_needed(p, r.bytes > kLargeSourceBytes), r.needed) << r.w << "x" << r.h << " " << r.bytes;
  }
}

TEST(ProxyStatusRecord, KeysInOrderAndStateTexts) {
  ProxyStatus ready{"a.mp4", ProxyState::ready, 1.0, "/cache/x.mp4"};
  // The dump fixes the key order (path, state, progress, proxyPath), progress written as 1.0, and
  // a missing proxy path written as null.
  EXPECT_EQ(ready.to_json().dump(), R"({"path":"a.mp4","state":"ready","progress":1.0,"proxyPath":"/cache/x.mp4"})");
  ProxyStatus queued{"b.mp4", ProxyState::queued, 0.0, std::nullopt};
  EXPECT_EQ(queued.to_json().dump(), R"({"path":"b.mp4","state":"queued","progress":0.0,"proxyPath":null})");
  const std::pair<ProxyState, const char*> texts[] = {
      {ProxyState::original, "original"}, {ProxyState::queued, "queued"},     {ProxyState::paused, "paused"},
      {ProxyState::preparing, "preparing"}, {ProxyState::ready, "ready"},     {ProxyState::failed, "failed"},
      {ProxyState::cancelled, "cancelled"}};
  for (const auto& [state, text] : texts) EXPECT_EQ(proxy_state_text(state), text);
}

// Checks the hash against fixed values for three inputs, because proxy names on disk depend on it
// staying the same.
TEST(ProxyName, FnvOfKnownTexts) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

void set_mtime(const fs::path& p, std::time_t seconds) {
  // Sets both the access time and the modification time to whole seconds.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(ProxyName, FromPathSizeAndModificationTime) {
  TempHome home;
  fs::path src = home.root() / "clip.mp4";
  ASSERT_TRUE(write_file(src, "12345").ok());
  set_mtime(src, 1700000000);
  auto first = proxy_path(src);
  ASSERT_TRUE(first.ok()) << first.error();
  char name[32];
  // The expected name is the hash of "path|size|mtime seconds|720p60", written as 16 hex digits
  // plus ".mp4", inside the studio-proxies folder, which proxy_path creates.
  std::snprintf(name, sizeof name, "%016llx.mp4",
                static_cast<unsigned long long>(fnv1a64(src.string() + "|5|1700000000|720p60")));
  EXPECT_EQ(*first, home.data() / "com.quillbrook.zentrova" / "studio-proxies" / name);
  EXPECT_TRUE(fs::is_directory(first->parent_path()));
  // The part file keeps the same 16 hex digits and swaps ".mp4" for ".part".
  EXPECT_EQ(proxy_part_path(*first).filename().string(), std::string(name, 16) + ".part");

  // Another modification time, another size, a time before 1970: other names.
  set_mtime(src, 1700000001);
  // Taken before the size changes, so `touched` and `grown` differ only in size.
  auto touched = proxy_path(src);
  ASSERT_TRUE(write_file(src, "123456").ok());
  set_mtime(src, 1700000001);
  auto grown = proxy_path(src);
  set_mtime(src, -5);
  auto old = proxy_path(src);
  // A modification time of -5 seconds enters the hash as 0.
  std::snprintf(name, sizeof name, "%016llx.mp4", static_cast<unsigned long long>(fnv1a64(src.string() + "|6|0|720p60")));
  EXPECT_NE(*touched, *first);
  EXPECT_NE(*grown, *touched);
  EXPECT_EQ(old->filename().string(), name);

  auto missing = proxy_path(home.root() / "gone.mp4");
  ASSERT_FALSE(missing.ok());
  // A missing source gives the system's error text instead of a path.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// ---- the sweep ----------------------------------------------------------------------------

struct CacheFile {
  std::string name;
  std::uint64_t size;
  std::time_t mtime;
};

void make_cache_file(const fs::path& dir, const CacheFile& f) {
  fs::path p = dir / f.name;
  { std::ofstream(p, std::ios::binary); }
  fs::resize_file(p, f.size);  // sparse: large sizes cost nothing
  set_mtime(p, f.mtime);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// "one byte over": 301 bytes against 300, so the oldest file, b (mtime 10, 101 bytes), goes and
// 200 remain. Kept files are never deleted, even when they alone exceed the limit, and newer
// unkept files go instead. Only lowercase ".mp4" files count toward the limit or get deleted. Part
// files go only when no job runs.
TEST(ProxySweep, OldestFirstWithinTheLimit) {
  const struct {
    std::string name;
    std::uint64_t limit;
    std::vector<CacheFile> files;
    std::vector<std::string> kept;
    bool job_running;
    std::set<std::string> left;
  } rows[] = {
      {"exactly at the limit", 300, {{"a.mp4", 100, 10}, {"b.mp4", 100, 20}, {"c.mp4", 100, 30}}, {}, false,
       {"a.mp4", "b.mp4", "c.mp4"}},
      {"one byte over", 300, {{"a.mp4", 100, 30}, {"b.mp4", 101, 10}, {"c.mp4", 100, 20}}, {}, false,
       {"a.mp4", "c.mp4"}},
      {"kept are skipped", 150, {{"a.mp4", 100, 10}, {"b.mp4", 100, 20}, {"c.mp4", 100, 30}}, {"a.mp4"}, false,
       {"a.mp4"}},
      {"kept alone over the limit", 50, {{"a.mp4", 100, 10}, {"b.mp4", 100, 20}, {"c.mp4", 1, 30}},
       {"a.mp4", "b.mp4"}, false, {"a.mp4", "b.mp4"}},
      {"other names are not counted", 100,
       {{"a.mp4", 100, 10}, {"b.MP4", 500, 5}, {"notes.txt", 500, 5}, {"noext", 500, 5}}, {}, false,
       {"a.mp4", "b.MP4", "notes.txt", "noext"}},
      {"part files without a job", 1000, {{"a.part", 10, 10}, {"b.mp4", 10, 10}}, {}, false, {"b.mp4"}},
      {"part files while a job runs", 1000, {{"a.part", 10, 10}, {"b.mp4", 10, 10}}, {}, true,
       {"a.part", "b.mp4"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    for (const auto& f : r.files) make_cache_file(dir.path(), f);
    ProxyTuning t;
    t.cache_limit_bytes = r.limit;
    Proxies proxies(t);
    for (const auto& k : r.kept) proxies.kept_proxies.insert(dir.path() / k);
    // A current job means a .part file may be in use, so the sweep leaves part files alone.
    if (r.job_running) proxies.current = CurrentJob{"x", std::make_shared<ChildSlot>()};
    sweep_proxy_folder(proxies, dir.path());
    EXPECT_EQ(names_in(dir.path()), r.left);
  }
}

// The real limit, with sparse files: 5 GiB exactly stays, one byte more loses the oldest.
TEST(ProxySweep, FiveGibibytes) {
  TempDir dir;
  // Five sparse 1 GiB files add up to exactly the default limit.
  for (int i = 0; i < 5; ++i) make_cache_file(dir.path(), {"p" + std::to_string(i) + ".mp4", 1ull << 30, 1000 + i});
  Proxies proxies;
  ASSERT_EQ(proxies.tuning().cache_limit_bytes, 5368709120ull);
  sweep_proxy_folder(proxies, dir.path());
  EXPECT_EQ(names_in(dir.path()).size(), 5u);
  // The one-byte file is the newest. The total becomes 5 GiB + 1, so only p0 (mtime 1000) is
  // deleted.
  make_cache_file(dir.path(), {"new.mp4", 1, 2000});
  sweep_proxy_folder(proxies, dir.path());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"p1.mp4", "p2.mp4", "p3.mp4", "p4.mp4", "new.mp4"}));
}

// A sweep that listed the folder before a job started must not delete that job's part file.
TEST(ProxySweep, NeverDeletesThePartFileOfAJobThatStartedDuringTheSweep) {
  TempDir dir;
  // Assigned after `proxies` is built; the hook reads it by reference, and only while the sweep
  // runs.
  Proxies* seen = nullptr;
  ProxyTuning t;
  // Runs after the sweep lists the folder, and marks a job as started under mu. The part file
  // surviving shows the sweep checks for a running job after listing.
  t.sweep_listed = [&] {
    // The worker takes a job and ffmpeg opens its part file.
    std::lock_guard lock(seen->mu);
    seen->current = CurrentJob{"clip.mp4", std::make_shared<ChildSlot>()};
  };
  Proxies proxies(t);
  seen = &proxies;
  make_cache_file(dir.path(), {"0123456789abcdef.part", 10, 10});
  sweep_proxy_folder(proxies, dir.path());
  EXPECT_TRUE(fs::exists(dir.path() / "0123456789abcdef.part"));
}

}  // namespace
}  // namespace zentrova::studio
