// Inputs opened as plain files of named demuxers, with the real ffmpeg: a playlist or a concat
// list posing as media is refused, and real media of the named kinds opens.
#include "media/ffmpeg_input.h"

#include <gtest/gtest.h>

#include "media/ffmpeg_runner.h"
#include "support/hostile_media.h"
#include "support/temp_home.h"

namespace zentrova::media {
namespace {

using namespace std::chrono_literals;

// Whether ffmpeg decodes the whole input given by these arguments.
bool decodes(std::vector<std::string> input) {
  // Decodes the whole input into ffmpeg's null muxer, which discards the output. It succeeds only
  // on exit code 0 within 120 s.
  FfmpegCommand c;
  c.program = "ffmpeg";
  c.args = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  c.args.insert(c.args.end(), input.begin(), input.end());
  c.args.insert(c.args.end(), {"-f", "null", "-"});
  auto run = run_ffmpeg(c, 120s);
  return run.ok() && run->exit_code == 0;
}

bool make_media(const fs::path& path, std::vector<std::string> source) {
  // The first element of source becomes the "-f" value. {"lavfi", "-i", "testsrc..."} turns into
  // "-f lavfi -i testsrc... -y path", and the output format comes from the path's extension.
  source.insert(source.begin(), "-f");
  source.push_back("-y");
  source.push_back(path.string());
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  args.insert(args.end(), source.begin(), source.end());
  FfmpegCommand c;
  c.program = "ffmpeg";
  c.args = args;
  auto run = run_ffmpeg(c, 120s);
  return run.ok() && run->exit_code == 0;
}

TEST(FileInput, Arguments) {
  // Only the file protocol and the named demuxers are allowed. The path gets a "file:" prefix, and
  // a space in it stays inside one argument.
  EXPECT_EQ(file_input("/clips/a b.mp4", kClipDemuxers),
            (std::vector<std::string>{"-protocol_whitelist", "file", "-format_whitelist", "mov,mp4", "-i",
                                      "file:/clips/a b.mp4"}));
}

TEST(FileInput, OpensOnlyPlainFilesOfTheNamedDemuxers) {
  testing::TempDir dir;
  const fs::path secret = dir.path() / "Private" / "secret_video.ts";
  ASSERT_TRUE(testing::make_private_video(secret));
  const fs::path playlist = dir.path() / "clips" / "deep" / "clip.mp4";
  fs::create_directories(playlist.parent_path());
  // The playlist sits two directories deep and names the private video.
  testing::write_hls_playlist(playlist, secret);
  const fs::path list = dir.path() / "list.mp4";
  testing::write_concat_list(list, secret);
  const fs::path mp4 = dir.path() / "real.mp4";
  ASSERT_TRUE(make_media(mp4, {"lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1"}));
  const fs::path wav = dir.path() / "tone.wav";
  ASSERT_TRUE(make_media(wav, {"lavfi", "-i", "sine=duration=1"}));

  // Unrestricted, both lists lead ffmpeg to the private video.
  for (const fs::path& p : {playlist, list}) EXPECT_TRUE(decodes({"-i", p.string()})) << p;

  // Expected rows. The playlist and the concat list are refused under all three demuxer sets. The
  // MP4 opens under all three, the WAV only as studio input, and the MPEG-TS video only as a
  // segment.
  const struct {
    fs::path path;
    std::string_view demuxers;
    bool opens;
  } rows[] = {
      {playlist, kClipDemuxers, false},   {playlist, kSegmentDemuxers, false}, {playlist, kStudioDemuxers, false},
      {list, kClipDemuxers, false},       {list, kSegmentDemuxers, false},     {list, kStudioDemuxers, false},
      {mp4, kClipDemuxers, true},         {mp4, kStudioDemuxers, true},        {mp4, kSegmentDemuxers, true},
      {wav, kStudioDemuxers, true},       {wav, kClipDemuxers, false},         {secret, kSegmentDemuxers, true},
      {secret, kClipDemuxers, false},
  };
  for (const auto& r : rows) {
    // The arguments from file_input are used as the whole input part of the decode command.
    EXPECT_EQ(decodes(file_input(r.path.string(), r.demuxers)), r.opens) << r.path << " as " << r.demuxers;
  }
}

}  // namespace
}  // namespace zentrova::media
