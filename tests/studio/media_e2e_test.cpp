// The studio's media commands end to end through the dispatcher: audio extraction with the
// real ffmpeg (and a stand-in for its time limit and its bound), the import with a stand-in
// dialog, the export stream filed as a clip, and the start-up scope seen by the media server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/folders.h"
#include "core/fs.h"
#include "shell/media_server.h"
#include "studio/export_stream.h"
#include "studio/media_access.h"
#include "media/ffmpeg_runner.h"
#include "studio/proxy_cache.h"
#include "studio/proxy_prepare.h"
#include "studio/proxy_worker.h"
#include "studio/register.h"
#include "studio/studio_media.h"
#include "studio_support.h"
#include "support/hostile_media.h"
#include "support/loopback.h"
#include "support/temp_home.h"

namespace zentrova::studio {
namespace {

using testing::call;
using testing::error_text;
using testing::EventLog;

// Reads the raw answer as 32-bit floats, the format the extraction asks ffmpeg for. A trailing
// remainder of fewer than four bytes is dropped, and memcpy avoids reading the byte buffer through
// a float pointer.
std::vector<float> floats(const host::Answer& a) {
  std::vector<float> out(a.raw.size() / 4);
  std::memcpy(out.data(), a.raw.data(), out.size() * 4);
  return out;
}

// Samples are interleaved by frame, so one channel's samples lie `channels` apart. Starting one
// frame in, each sample is compared with the same channel's sample a frame earlier, and each sign
// change counts; zero counts as non-negative. With two channels and channel 1, indices 3, 5, 7 are
// compared with 1, 3, 5.
int zero_crossings(const std::vector<float>& s, std::size_t channels, std::size_t channel) {
  int n = 0;
  for (std::size_t i = channels + channel; i < s.size(); i += channels) {
    if ((s[i - channels] < 0) != (s[i] < 0)) ++n;
  }
  return n;
}

struct MediaE2E : ::testing::Test {
  zentrova::testing::TempHome home;
  host::App app = host::App::create(host::App::Options{4, 32});
  StudioMediaTuning tuning;
  std::shared_ptr<StudioMedia> media;
  std::shared_ptr<StudioExports> exports = std::make_shared<StudioExports>();
  fs::path clips = *clips_root();
  std::vector<std::string> picked;
  std::vector<platform::FileDialogOptions> dialogs;

  void SetUp() override {
    home.set_env("ZENTROVA_FFMPEG", std::nullopt);
    app.set_command_handler([a = app](host::InvokeRequest& r) { return shell::dispatch_command(a, r); });
    tuning.pick_files = [this](const host::App&, const platform::FileDialogOptions& o) -> Result<std::vector<std::string>> {
      dialogs.push_back(o);
      return picked;
    };
    app.manage(exports);
  }
  void start() {
    media = std::make_shared<StudioMedia>(tuning);
    app.manage(media);
  }
  host::Answer extract(const fs::path& p, double from, double to, std::uint32_t rate, std::uint32_t channels) {
    return call(app, "studio_audio_extract",
                Json{{"path", p.string()}, {"from", from}, {"to", to}, {"sampleRate", rate}, {"channels", channels}});
  }
};

// ---- audio extraction ---------------------------------------------------------------------

TEST_F(MediaE2E, AudioOfARangeAsRawSamples) {
  start();
  fs::path tone = clips / "tone.wav";
  // Three seconds of a 440 Hz sine at 48 kHz in 16-bit PCM, so every row's range lies inside real
  // sound.
  ASSERT_TRUE(testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:a",
                               "pcm_s16le", tone.string()}));
  const struct {
    double from, to;
    std::uint32_t rate, channels;
    std::size_t frames;
  } rows[] = {{0.5, 1.5, 48000, 1, 48000}, {1.0, 2.0, 44100, 2, 44100}, {0.25, 0.75, 8000, 1, 4000}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.channels) + " channels");
    auto a = extract(tone, r.from, r.to, r.rate, r.channels);
    ASSERT_EQ(a.kind, host::Answer::Kind::raw) << error_text(a);
    // Four bytes per sample and one sample per channel per frame: the second row is 44100 × 2 × 4
    // = 352800 bytes.
    ASSERT_EQ(a.raw.size(), r.frames * r.channels * 4);
    auto s = floats(a);
    const double expected = 2 * 440.0 * (r.to - r.from);  // two zero crossings per period
    // For a one-second span that is 880 per channel; a slack of 3 allows for where the range
    // starts and ends.
    for (std::size_t c = 0; c < r.channels; ++c) EXPECT_NEAR(zero_crossings(s, r.channels, c), expected, 3);
    // A peak above 0.05 shows the buffer holds sound, not silence of the right length.
    EXPECT_GT(*std::max_element(s.begin(), s.end()), 0.05f);
  }
}

TEST_F(MediaE2E, AudioOfAFileWithoutSoundIsEmpty) {
  start();
  // The last argument makes a video with no audio stream; its answer is raw but empty, not an
  // error.
  fs::path silent = testing::make_video(clips / "silent.mp4", 160, 120, 10, 1.0, false);
  auto a = extract(silent, 0, 1, 48000, 2);
  ASSERT_EQ(a.kind, host::Answer::Kind::raw) << error_text(a);
  EXPECT_TRUE(a.raw.empty());
}

TEST_F(MediaE2E, AudioRequestsRefused) {
  start();
  fs::path tone = clips / "tone.wav";
  // The file is not audio, so each refusal below must come from the checks, not from ffmpeg.
  ASSERT_TRUE(write_file(tone, "not even audio").ok());
  std::ofstream(home.root() / "outside.wav") << "x";
  const struct {
    fs::path path;
    double from, to;
    std::uint32_t rate, channels;
    const char* error;
  } rows[] = {
      {tone, 10, 70.000001, 48000, 2, "badRange"}, {tone, 3, 3, 48000, 2, "badRange"},
      {tone, -1, 2, 48000, 2, "badRange"},         {tone, 0, 1, 7999, 2, "badRange"},
      {tone, 0, 1, 192001, 2, "badRange"},         {tone, 0, 1, 48000, 0, "badRange"},
      {tone, 0, 1, 48000, 3, "badRange"},          {home.root() / "outside.wav", -1, 99, 0, 9, "mediaNotFound"},
      {tone, 0, 1e-9, 48000, 2, "badRange"},       {tone, 600, 600.0000004, 48000, 2, "badRange"},
      {clips / "missing.wav", 0, 1, 48000, 1, "mediaNotFound"},
  };
  // The outside row also has a bad range, rate and channel count, yet answers mediaNotFound, so
  // the path is checked before the numbers.
  for (const auto& r : rows) EXPECT_EQ(error_text(extract(r.path, r.from, r.to, r.rate, r.channels)), r.error) << r.path;
  // A negative rate never reaches the command: decoding it into an unsigned 32-bit field fails
  // with the dispatcher's message.
  EXPECT_EQ(error_text(call(app, "studio_audio_extract", Json{{"path", tone.string()}, {"from", 0}, {"to", 1},
                                                                {"sampleRate", -5}, {"channels", 1}})),
            "invalid args `sampleRate` for command `studio_audio_extract`: invalid value: integer `-5`, expected u32");
  // A range the checks accept but ffmpeg cannot read: whatever it wrote, here nothing.
  auto a = extract(tone, 0, 1, 48000, 1);
  // ffmpeg fails on the text file, yet the answer is raw and empty, not an error.
  ASSERT_EQ(a.kind, host::Answer::Kind::raw);
  EXPECT_TRUE(a.raw.empty());
}

// A playlist in the clips root that names a private video: its sound is not extracted, its
// probe finds nothing (so its proxy state is "original"), and a transcode of it makes nothing.
TEST_F(MediaE2E, PlaylistPosingAsMediaIsNotFollowed) {
  start();
  // The private video lies outside every place the guard accepts, while the playlist naming it
  // sits in the clips root with a video extension and so passes the guard.
  const fs::path secret = home.root() / "Private" / "secret_video.ts";
  ASSERT_TRUE(zentrova::testing::make_private_video(secret));
  const fs::path playlist = clips / "Zentrova_Hls.mp4";
  zentrova::testing::write_hls_playlist(playlist, secret);
  EXPECT_EQ(error_text(extract(secret, 0, 1, 48000, 1)), "mediaNotFound");  // asked for directly

  // The playlist passes the guard, so the answer is raw. It must still be empty, since the
  // extraction's allowed formats leave out playlists and its protocol list holds only file.
  auto a = extract(playlist, 0, 1, 48000, 1);
  ASSERT_EQ(a.kind, host::Answer::Kind::raw) << error_text(a);
  EXPECT_TRUE(a.raw.empty()) << a.raw.size() << " bytes of the private video's sound";

  const fs::path source = fs::canonical(playlist);
  EXPECT_FALSE(probe_proxy_source(source, std::chrono::seconds(60)));

  const fs::path part = home.root() / "proxy.part";
  // The job is built directly, so only the transcode arguments are tested against the playlist.
  ProxyJob job{SourceProbe{2.0, 10.0, 160, 90}, playlist.string(), source, home.root() / "proxy.mp4"};
  media::FfmpegCommand cmd;
  cmd.program = "ffmpeg";
  cmd.args = proxy_transcode_args(job, "libx264", part);
  // A successful run_ffmpeg only means ffmpeg ran. The nonzero exit and a part file that is
  // missing or empty show nothing of the private video was transcoded.
  auto run = media::run_ffmpeg(cmd, std::chrono::seconds(120));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_NE(run->exit_code, 0);
  EXPECT_FALSE(fs::exists(part) && fs::file_size(part) > 0);
}

// An ffmpeg that never ends is killed at the time limit.
TEST_F(MediaE2E, AudioExtractionHasATimeLimit) {
  home.set_env("ZENTROVA_FFMPEG", testing::write_script(home.root() / "ffmpeg", "sleep 20").string());
  tuning.audio_timeout = std::chrono::milliseconds(300);
  start();
  std::ofstream(clips / "a.wav") << "x";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(extract(clips / "a.wav", 0, 1, 48000, 1)), "timedOut");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// Whatever ffmpeg makes of a range, no more than 60 s of samples come back.
TEST_F(MediaE2E, AudioNeverExceedsSixtySecondsOfSamples) {
  home.set_env("ZENTROVA_FFMPEG",
               testing::write_script(home.root() / "ffmpeg", "head -c 5000000 /dev/zero; exec sleep 30").string());
  tuning.audio_timeout = std::chrono::seconds(30);  // the sleep outlasts it: only the bound ends ffmpeg in time
  start();
  std::ofstream(clips / "a.wav") << "x";
  auto a = extract(clips / "a.wav", 0, 1, 8000, 1);
  ASSERT_EQ(a.kind, host::Answer::Kind::raw) << error_text(a);
  EXPECT_EQ(a.raw.size(), 60u * 8000 * 4);
}

// Only so many extractions run at once; the others wait for a place.
TEST_F(MediaE2E, AudioExtractionsRunAtMostSoManyAtOnce) {
  fs::path runs = home.root() / "runs";
  fs::create_directories(runs);
  home.set_env("FAKE_DIR", runs.string());
  // Each run leaves a marker named by its process id and appends how many markers exist, itself
  // included, to a counts file beside the folder. It then holds its place 0.3 s, removes its
  // marker and prints four bytes, one float.
  home.set_env("ZENTROVA_FFMPEG", testing::write_script(home.root() / "ffmpeg", R"sh(
touch "$FAKE_DIR/run.$$"
ls "$FAKE_DIR" | grep -c '^run\.' >> "$FAKE_DIR/../counts"
sleep 0.3
rm "$FAKE_DIR/run.$$"
printf abcd)sh").string());
  // Two places for six callers, so at least four must wait, and each must still get its four
  // bytes.
  tuning.max_audio_runs = 2;
  start();
  std::ofstream(clips / "a.wav") << "x";
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      auto a = extract(clips / "a.wav", 0, 1, 48000, 1);
      if (a.kind == host::Answer::Kind::raw && a.raw.size() == 4) ++answered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 6);
  auto counts = read_file(home.root() / "counts");
  ASSERT_TRUE(counts.ok());
  std::istringstream in(*counts);
  int n = 0, most = 0, lines = 0;
  while (in >> n) {
    most = std::max(most, n);
    ++lines;
  }
  // One line per run shows all six ran; no count above 2 shows a third run never overlapped two
  // others.
  EXPECT_EQ(lines, 6);
  EXPECT_LE(most, 2);
}

// ---- import -------------------------------------------------------------------------------

TEST_F(MediaE2E, ImportKeepsMatchingFilesAndCopiesThem) {
  start();
  fs::path src = home.root() / "picked";
  fs::create_directories(src / "folder.mp3");
  std::ofstream(src / "intro.mp3") << "intro";
  std::ofstream(src / "LOUD.MP3") << "loud!";
  std::ofstream(src / "noext") << "x";
  std::ofstream(src / "notes.txt") << "x";
  // Among a folder named like audio, a file with no extension, a text file and a missing path,
  // only intro.mp3 and LOUD.MP3 are copied, matched regardless of case and answered in the order
  // picked.
  picked = {(src / "intro.mp3").string(), (src / "noext").string(),     (src / "notes.txt").string(),
            (src / "folder.mp3").string(), (src / "missing.mp3").string(), (src / "LOUD.MP3").string()};
  auto a = call(app, "studio_import_audio");
  ASSERT_EQ(a.kind, host::Answer::Kind::json) << error_text(a);
  const fs::path dir = home.config() / "com.quillbrook.zentrova" / "studio-media";
  EXPECT_EQ(a.json.dump(), Json::array({Json{{"path", (dir / "intro.mp3").string()}, {"name", "intro.mp3"}, {"sizeBytes", 5}},
                                        Json{{"path", (dir / "LOUD.MP3").string()}, {"name", "LOUD.MP3"}, {"sizeBytes", 5}}})
                               .dump());
  EXPECT_TRUE(app.asset_scope().is_allowed(dir / "LOUD.MP3"));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].mode, platform::FileDialogOptions::Mode::open_files);
  EXPECT_TRUE(dialogs[0].title.empty());
  EXPECT_TRUE(dialogs[0].start_folder.empty());
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "Audio");
  // Each pattern spells its extension in both cases letter by letter, so *.[mM][pP]3 matches both
  // intro.mp3 and LOUD.MP3.
  EXPECT_EQ(dialogs[0].filters[0].patterns,
            (std::vector<std::string>{"*.[mM][pP]3", "*.[mM]4[aA]", "*.[aA][aA][cC]", "*.[wW][aA][vV]",
                                      "*.[fF][lL][aA][cC]"}));

  // The same file again: its copy answers; a file already in the folder answers itself; another
  // file of the same name and size is a second file.
  fs::create_directories(src / "other dir");
  // Same name and same five-byte size as intro.mp3 but other bytes, so it is not taken for the
  // earlier copy.
  std::ofstream(src / "other dir" / "intro.mp3") << "INTRO";
  picked = {(src / "intro.mp3").string(), (dir / "LOUD.MP3").string(), (src / "other dir" / "intro.mp3").string()};
  auto b = call(app, "studio_import_audio");
  ASSERT_EQ(b.kind, host::Answer::Kind::json) << error_text(b);
  EXPECT_EQ(b.json[0]["path"], (dir / "intro.mp3").string());
  EXPECT_EQ(b.json[1]["path"], (dir / "LOUD.MP3").string());
  // The second file of that name is stored as intro 2.mp3, while its answer keeps the name it was
  // picked under.
  EXPECT_EQ(b.json[2]["path"], (dir / "intro 2.mp3").string());
  EXPECT_EQ(b.json[2]["name"], "intro.mp3");
  EXPECT_EQ(*read_file(dir / "intro 2.mp3"), "INTRO");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  // Answering the earlier copies wrote nothing new: the folder holds exactly three files.
  EXPECT_EQ(names, (std::set<std::string>{"intro.mp3", "intro 2.mp3", "LOUD.MP3"}));
}

TEST_F(MediaE2E, ImportOfNothingCreatesNothing) {
  start();
  const fs::path dir = home.config() / "com.quillbrook.zentrova" / "studio-media";
  std::ofstream(home.root() / "clip.mp3") << "x";
  // An empty pick, and an audio file picked for the media import, both answer an empty array and
  // leave the studio media folder uncreated.
  for (auto pick : {std::vector<std::string>{}, std::vector<std::string>{(home.root() / "clip.mp3").string()}}) {
    picked = pick;
    auto a = call(app, "studio_import_media");
    ASSERT_EQ(a.kind, host::Answer::Kind::json) << error_text(a);
    EXPECT_EQ(a.json, Json::array());
    EXPECT_FALSE(fs::exists(dir));
  }
  EXPECT_EQ(dialogs.back().filters[0].name, "Video");
}

TEST_F(MediaE2E, ImportStopsAtTheFirstFailedCopyAndLeavesNoPartFile) {
  tuning.pick_files = [this](const host::App&, const platform::FileDialogOptions&) -> Result<std::vector<std::string>> {
    return picked;
  };
  start();
  fs::path src = home.root() / "picked";
  fs::create_directories(src);
  std::ofstream(src / "a.mp4") << "aa";
  std::ofstream(src / "b.mp4") << "bb";
  std::ofstream(src / "c.mp4") << std::string(64 * 1024, 'c');
  picked = {(src / "a.mp4").string(), (src / "b.mp4").string(), (src / "c.mp4").string()};
  ASSERT_TRUE(studio_media_dir().ok());
  // Files of this process may grow to 16 KiB only: the third copy fails part way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, growing a file past the limit makes the write fail instead of ending the
  // test process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // 16 KiB lets the two-byte files through but stops the 64 KiB copy part way. The limit and the
  // handler are restored right after the call, before any assertion could return with them still
  // lowered.
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto a = call(app, "studio_import_media");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_EQ(a.kind, host::Answer::Kind::error);
  EXPECT_FALSE(error_text(a).empty());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(*studio_media_dir())) names.insert(e.path().filename().string());
  // Only the two finished copies remain; the failed copy left nothing of its own.
  EXPECT_EQ(names, (std::set<std::string>{"a.mp4", "b.mp4"}));
}

TEST_F(MediaE2E, ImportWithoutADialogFails) {
  tuning.pick_files = nullptr;  // the platform's dialog, and this application has no window
  start();
  // With no window, the platform dialog is refused and its message becomes the command's error.
  EXPECT_EQ(error_text(call(app, "studio_import_audio")), "no window to open the file dialog on");
}

// ---- export stream ------------------------------------------------------------------------

host::Answer write_piece(const host::App& app, std::uint32_t id, std::uint64_t pos, host::Bytes bytes) {
  // The bytes go as the raw body, and the id and position as lower-case headers.
  return call(app, "studio_export_write", host::Body(std::move(bytes)),
              host::Headers{{"x-export-id", std::to_string(id)}, {"x-position", std::to_string(pos)}});
}

TEST_F(MediaE2E, AnExportWrittenOutOfOrderBecomesAClip) {
  start();
  fs::path video = testing::make_video(home.root() / "render.mp4", 320, 240, 25, 2.0);
  std::string bytes = *read_file(video);
  EventLog log(app, {"recorder://clip-saved"});

  auto opened = call(app, "studio_export_open");
  ASSERT_EQ(opened.kind, host::Answer::Kind::json) << error_text(opened);
  EXPECT_EQ(opened.json, (Json{{"id", 0}}));
  // A quarter plus one byte, so four pieces cover every byte. For 1001 bytes, pieces of 251 start
  // at 0, 251, 502 and 753, and the last holds 248.
  const std::size_t piece = bytes.size() / 4 + 1;
  // Written in the order 2, 0, 3, 1, so the file is whole only once every piece has landed.
  for (std::size_t i : {2, 0, 3, 1}) {
    std::string part = bytes.substr(i * piece, piece);
    auto w = write_piece(app, 0, i * piece, host::Bytes(part.begin(), part.end()));
    ASSERT_EQ(w.kind, host::Answer::Kind::json) << error_text(w);
    EXPECT_TRUE(w.json.is_null());
  }
  // The corner is sent as an object keyed by the corner with a null value, and it comes back as
  // the plain string top-right.
  auto finished = call(app, "studio_export_finish",
                       Json{{"id", 0}, {"durationSeconds", 2.0}, {"width", 320}, {"height", 240}, {"watermark", true},
                            {"watermarkCorner", Json{{"top-right", nullptr}}}});
  ASSERT_EQ(finished.kind, host::Answer::Kind::json) << error_text(finished);
  // The event went out before the answer, with the same entry.
  auto events = log.all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, finished.json);

  const fs::path clip = finished.json["path"].get<std::string>();
  EXPECT_EQ(clip.parent_path(), clips);
  // rfind from position 0 only matches at the start, so this checks the name begins with the
  // studio prefix.
  EXPECT_EQ(clip.filename().string().rfind("Zentrova_Studio_", 0), 0u);
  EXPECT_EQ(*read_file(clip), bytes);
  EXPECT_FALSE(fs::exists(clip.string() + ".part"));
  ASSERT_TRUE(finished.json["posterPath"].is_string());
  EXPECT_GT(fs::file_size(finished.json["posterPath"].get<std::string>()), 0u);
  EXPECT_EQ(finished.json["watermark"], true);
  EXPECT_EQ(finished.json["watermarkCorner"], "top-right");
  // The details record version 1 with the duration and size the finish was given, and no title,
  // game or cloud id; no events file is written.
  auto meta = library::read_clip_meta(clip);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, 1u);
  EXPECT_EQ(meta->duration_seconds, 2.0);
  EXPECT_EQ(meta->width, 320u);
  EXPECT_EQ(meta->height, 240u);
  EXPECT_FALSE(meta->title || meta->game || meta->cloud_clip_id);
  EXPECT_FALSE(fs::exists(library::sidecar_path(clip, "events.json")));

  // The id is spent.
  EXPECT_EQ(error_text(write_piece(app, 0, 0, host::Bytes{1})), "unknown export");
  // Finishing a spent id is refused, while aborting it answers null, as aborting an id never
  // opened does.
  EXPECT_EQ(error_text(call(app, "studio_export_finish", Json{{"id", 0}, {"durationSeconds", 1.0}, {"width", 1},
                                                               {"height", 1}, {"watermark", false}})),
            "unknown export");
  EXPECT_TRUE(call(app, "studio_export_abort", Json{{"id", 0}}).json.is_null());
}

TEST_F(MediaE2E, WatermarkCornerIsRecordedOnlyWithTheWatermark) {
  start();
  const struct {
    bool watermark;
    Json corner;  // null: not sent
    std::optional<std::string> recorded;
  } rows[] = {{false, "top-left", std::nullopt}, {true, nullptr, std::nullopt}, {true, "bottom-left", "bottom-left"}};
  std::uint32_t id = 0;
  for (const auto& r : rows) {
    // Ids count up across finishes, and a finish with no writes still files a clip.
    ASSERT_EQ(call(app, "studio_export_open").json["id"], id);
    Json args{{"id", id}, {"durationSeconds", 1.0}, {"width", 2}, {"height", 2}, {"watermark", r.watermark}};
    // A corner is sent only where the row has one, and recorded only when the watermark is on.
    if (!r.corner.is_null()) args["watermarkCorner"] = r.corner;
    auto f = call(app, "studio_export_finish", args);
    ASSERT_EQ(f.kind, host::Answer::Kind::json) << error_text(f);
    auto meta = library::read_clip_meta(f.json["path"].get<std::string>());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->watermark, r.watermark);
    EXPECT_EQ(meta->watermark_corner, r.recorded);
    ++id;
  }
  ASSERT_EQ(call(app, "studio_export_open").json["id"], id);
  // An unknown corner fails while the arguments are decoded, so the error begins with the
  // dispatcher's prefix.
  EXPECT_EQ(error_text(call(app, "studio_export_finish", Json{{"id", id}, {"durationSeconds", 1.0}, {"width", 2},
                                                               {"height", 2}, {"watermark", true},
                                                               {"watermarkCorner", "center"}})).rfind(
                "invalid args `watermarkCorner` for command `studio_export_finish`: ", 0),
            0u);
}

TEST_F(MediaE2E, AFailedFinishLeavesNothingBehind) {
  start();
  // The part file deleted from outside: the rename's error, and the id is gone.
  ASSERT_EQ(call(app, "studio_export_open").json["id"], 0);
  // The open export's part file is the only entry in the clips root, so this deletes it.
  for (const auto& e : fs::directory_iterator(clips)) fs::remove(e.path());
  Json finish{{"id", 0}, {"durationSeconds", 1.0}, {"width", 2}, {"height", 2}, {"watermark", false}};
  // The rename finds no part file and its system error becomes the answer; the id is spent all the
  // same.
  EXPECT_EQ(error_text(call(app, "studio_export_finish", finish)), "No such file or directory");
  EXPECT_EQ(error_text(write_piece(app, 0, 0, host::Bytes{1})), "unknown export");

  // The final name taken meanwhile (a clip downloaded under it): the export is filed under the
  // next free name and the clip that came first is kept.
  ASSERT_EQ(call(app, "studio_export_open").json["id"], 1);
  ASSERT_EQ(write_piece(app, 1, 0, host::Bytes{1, 2, 3}).kind, host::Answer::Kind::json);
  fs::path part;
  for (const auto& e : fs::directory_iterator(clips)) part = e.path();
  // The stem of the only entry drops .part, giving the name the export would be filed under.
  fs::path final_path = part.parent_path() / part.stem();
  ASSERT_TRUE(write_file(final_path, "downloaded").ok());
  finish["id"] = 1;
  auto filed = call(app, "studio_export_finish", finish);
  ASSERT_EQ(filed.kind, host::Answer::Kind::json) << error_text(filed);
  // The export goes to the second clip name after the taken one, and the downloaded file keeps its
  // bytes.
  EXPECT_EQ(fs::path(filed.json["path"].get<std::string>()), library::nth_clip_name(final_path, 2));
  EXPECT_EQ(*read_file(final_path), "downloaded");
  EXPECT_EQ(*read_file(library::nth_clip_name(final_path, 2)), std::string("\x01\x02\x03"));
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(MediaE2E, AbortThroughTheBridgeLeavesNothing) {
  start();
  ASSERT_EQ(call(app, "studio_export_open").json["id"], 0);
  // Ten bytes of value 7 at position 100 make a 110-byte part file whose first 100 bytes are
  // zeros.
  ASSERT_EQ(write_piece(app, 0, 100, host::Bytes(10, 7)).kind, host::Answer::Kind::json);
  EXPECT_FALSE(fs::is_empty(clips));
  EXPECT_TRUE(call(app, "studio_export_abort", Json{{"id", 0}}).json.is_null());
  EXPECT_TRUE(fs::is_empty(clips));
  // A JSON body is refused before the id is looked up, so even the aborted id answers "expected
  // raw bytes".
  EXPECT_EQ(error_text(call(app, "studio_export_write", Json{{"x", 1}},
                            host::Headers{{"x-export-id", "0"}, {"x-position", "0"}})),
            "expected raw bytes");
}

// ---- start-up and the command table --------------------------------------------------------

std::string http_get(std::uint16_t port, const std::string& target) {
  // A failed connection answers an empty string, which fails every status comparison.
  int fd = zentrova::testing::connect_loopback(port);
  if (fd < 0) return "";
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Reads until the server closes the connection and keeps only the status line, such as HTTP/1.1
  // 200 OK.
  return out.substr(0, out.find("\r\n"));
}

TEST(StudioStartup, ProxiesAndMediaReachTheMediaServerAndTheSweepRunsOnce) {
  zentrova::testing::TempHome home;
  host::App app = host::App::create(host::App::Options{1, 2});
  // Registering the studio states starts the sweep that the exit handlers later join. The proxies
  // folder gets a finished proxy and a part file from an earlier run.
  register_studio_states(app);
  fs::path proxies = *proxies_dir();
  std::ofstream(proxies / "0123456789abcdef.mp4") << "proxy";
  std::ofstream(proxies / "fedcba9876543210.part") << "left from a run that ended";
  std::ofstream(*studio_media_dir() / "song.mp3") << "song";
  std::ofstream(home.root() / "private.mp4") << "no";

  allow_studio_media(app);
  allow_proxies_dir(app);
  auto server = shell::MediaServer::start(app);
  ASSERT_TRUE(server.ok()) << server.error();
  // The server's URL for a path, minus its origin, is the request target sent in the GET line.
  auto target = [&](const fs::path& p) { return (*server)->url_for(p.string()).substr((*server)->origin().size()); };
  EXPECT_EQ(http_get((*server)->port(), target(proxies / "0123456789abcdef.mp4")), "HTTP/1.1 200 OK");
  EXPECT_EQ(http_get((*server)->port(), target(*studio_media_dir() / "song.mp3")), "HTTP/1.1 200 OK");
  EXPECT_NE(http_get((*server)->port(), target(home.root() / "private.mp4")), "HTTP/1.1 200 OK");

  app.run_exit_handlers(0);  // joins the sweep thread
  // The sweep removed the leftover part file and kept the finished proxy.
  EXPECT_FALSE(fs::exists(proxies / "fedcba9876543210.part"));
  EXPECT_TRUE(fs::exists(proxies / "0123456789abcdef.mp4"));
}

TEST(StudioCommands, AllElevenInTheTable) {
  // studio_proxy_status and studio_proxy_cancel run synchronously, the other nine asynchronously;
  // find_command answers null for a name not in the table.
  const std::pair<const char*, shell::Runs> rows[] = {
      {"studio_proxy_status", shell::Runs::sync},   {"studio_proxy_cancel", shell::Runs::sync},
      {"studio_proxy_keep", shell::Runs::async},    {"studio_proxy_prepare", shell::Runs::async},
      {"studio_import_audio", shell::Runs::async},  {"studio_import_media", shell::Runs::async},
      {"studio_audio_extract", shell::Runs::async}, {"studio_export_open", shell::Runs::async},
      {"studio_export_write", shell::Runs::async},  {"studio_export_abort", shell::Runs::async},
      {"studio_export_finish", shell::Runs::async},
  };
  for (const auto& [name, runs] : rows) {
    const shell::Command* c = shell::find_command(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->runs, runs) << name;
  }
}

}  // namespace
}  // namespace zentrova::studio
