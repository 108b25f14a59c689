#include "library/clip_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/folders.h"
#include "core/fs.h"
#include "core/log.h"
#include "library/media_probe.h"
#include "media/ffmpeg_input.h"
#include "platform/child_process.h"

namespace zentrova::library {

namespace {

// The text after the last dot of the file name; a name whose only dot leads has none.
std::optional<std::string> extension_of(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

Result<std::vector<ClipEntry>> list_clips_in(const fs::path& root, std::size_t limit) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return error(ec.message());
  std::vector<ClipEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path p = root / it->path().filename();
    if (extension_of(p) != "mp4") continue;
    if (auto e = clip_entry(p)) out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ClipEntry& a, const ClipEntry& b) { return a.created_at_ms > b.created_at_ms; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

Result<std::vector<ClipEntry>> list_clips() {
  auto root = clips_root();
  if (!root) return std::move(root).take_error();
  return list_clips_in(*root);
}

namespace {

// ffmpeg's arguments: the program, `before` (options of the input), the input as a plain file
// of those demuxers, then `after`.
std::vector<std::string> poster_argv(std::vector<std::string> before, const fs::path& source,
                                     std::string_view demuxers, const std::vector<std::string>& after) {
  std::vector<std::string> argv = {platform::ffmpeg_path(), "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), before.begin(), before.end());
  auto input = media::file_input(source.string(), demuxers);
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), after.begin(), after.end());
  return argv;
}

// Runs a poster's ffmpeg; true when it left a picture of a sane size at `target`, else removes it.
bool run_poster(const std::vector<std::string>& argv, const fs::path& target) {
  auto run = platform::run_child(argv, std::chrono::seconds(30));
  struct stat st {};
  bool good = run && !run->timed_out && run->exit_code == 0 && ::stat(target.c_str(), &st) == 0 && st.st_size >= 1 &&
              st.st_size < 2097152;
  if (!good) {
    std::error_code ec;
    fs::remove(target, ec);
  }
  return good;
}

}  // namespace

bool write_poster(const fs::path& source, const fs::path& target) {
  // Decoded from the start up to half a second rather than sought: a seek in a short MPEG-TS
  // file may land past its only key frame and give nothing. The format is named, so the target
  // may carry any extension (a ".part" name, say).
  return run_poster(poster_argv({}, source, media::kSegmentDemuxers,
                                 {"-ss", "0.5", "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4", "-c:v", "mjpeg",
                                  "-f", "image2", "-y", target.string()}),
                    target);
}

void make_poster(const fs::path& clip) {
  fs::path poster = sidecar_path(clip, "jpg");
  bool good = run_poster(poster_argv({"-ss", "0.5"}, clip, media::kClipDemuxers,
                                     {"-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4", "-y", poster.string()}),
                         poster);
  if (!good) log_line("recorder", "no poster for " + path_text(clip));
}

std::optional<ClipEntry> ensure_poster(const fs::path& clip) {
  if (read_clip_meta(clip)) return clip_entry(clip);
  fs::path poster = sidecar_path(clip, "jpg");
  std::error_code ec;
  if (!fs::is_regular_file(poster, ec)) make_poster(clip);
  MediaInfo info = probe_media(clip);
  ClipMeta meta;
  meta.duration_seconds = info.duration_seconds;
  meta.width = info.width;
  meta.height = info.height;
  {
    // Details written meanwhile (a title given while ffmpeg ran) are kept. Details that cannot be
    // written (the writer logged why) leave the clip listed without them: its callers that need
    // details stored write their own and answer that write's failure.
    auto lock = lock_clip_meta(clip);
    if (!read_clip_meta(clip)) (void)store_clip_meta(clip, meta);
  }
  return clip_entry(clip);
}

Result<fs::path> checked_clip_path_in(const fs::path& root, const std::string& path,
                                      const std::vector<std::string>& allowed_extensions) {
  std::error_code ec;
  fs::path canon_root = fs::canonical(root, ec);
  if (ec) return error(ErrorCode::clip_not_found);
  fs::path canon = fs::canonical(fs::path(path), ec);
  if (ec) return error(ErrorCode::clip_not_found);
  auto r = canon_root.begin();
  auto c = canon.begin();
  for (; r != canon_root.end(); ++r, ++c) {
    if (c == canon.end() || *r != *c) return error(ErrorCode::clip_not_found);
  }
  if (c == canon.end()) return error(ErrorCode::clip_not_found);  // the root itself
  if (!fs::is_regular_file(canon, ec)) return error(ErrorCode::clip_not_found);
  auto ext = extension_of(canon);
  if (!ext || std::find(allowed_extensions.begin(), allowed_extensions.end(), *ext) == allowed_extensions.end()) {
    return error(ErrorCode::clip_not_found);
  }
  return canon;
}

Result<fs::path> checked_clip_path(const std::string& path, const std::vector<std::string>& allowed_extensions) {
  auto root = clips_root();
  if (!root) return std::move(root).take_error();
  return checked_clip_path_in(*root, path, allowed_extensions);
}

}  // namespace zentrova::library
