#include "library/cloud_download.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>

#include "core/folders.h"
#include "core/fs.h"
#include "core/log.h"
#include "library/clip_commands.h"
#include "library/clip_listing.h"
#include "library/mp4_index.h"
#include "net/http_client.h"
#include "platform/unique_fd.h"

namespace zentrova::library {

namespace {

constexpr int kMaxNameTries = 1000;

bool safe_local_id(const std::string& id) {
  if (id.empty() || id.size() > 100 || id.front() == '.') return false;
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    if (!(u < 128 && (std::isalnum(u) || c == '.' || c == '_' || c == '-'))) return false;
  }
  return true;
}

std::string random_hex() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(t);
      t >>= 8;
    }
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

enum class Slot { free, same_clip, taken };

// A name is free only when the clip and every file it would have are free (`clip_name_free`):
// the download's details and events must never land on another clip's.
Slot slot_of(const fs::path& candidate, const std::string& clip_id) {
  if (clip_name_free(candidate)) return Slot::free;
  // Taken: only a clip file of this name can be the same cloud clip.
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Slot::taken;
  auto meta = read_clip_meta(candidate);
  return meta && meta->cloud_clip_id == clip_id ? Slot::same_clip : Slot::taken;
}

// The i-th name for a clip: "name.mp4", then "name-2.mp4", "name-3.mp4", ...
fs::path candidate(const fs::path& root, const std::string& name, int i) {
  if (i == 1) return root / name;
  return root / (name.substr(0, name.size() - 4) + "-" + std::to_string(i) + ".mp4");
}

}  // namespace

bool is_mp4_clip(const fs::path& file) {
  // The type box first: a playlist, a concat list or any other text cannot also start with one.
  {
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    char head[8];
    if (!fd || ::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        std::string_view(head + 4, 4) != "ftyp") {
      return false;
    }
  }
  return read_mp4_index(file).status == Mp4Index::Status::read;
}

std::string cloud_clip_file_name(const std::string& local_id, const std::string& cloud_id) {
  if (safe_local_id(local_id)) return local_id + ".mp4";
  std::string kept;
  for (char c : cloud_id) {
    auto u = static_cast<unsigned char>(c);
    if (kept.size() == 64) break;
    if (u < 128 && (std::isalnum(u) || c == '-')) kept.push_back(c);
  }
  return "Zentrova_Cloud_" + kept + ".mp4";
}

std::optional<ClipEntry> finish_cloud_download(const fs::path& target, const std::string& cloud_id,
                                               const std::optional<std::string>& title) {
  std::optional<ClipEntry> entry = ensure_poster(target);
  if (!entry) return std::nullopt;
  // A read, change and write of the details that no concurrent edit of the clip interleaves with.
  auto lock = lock_clip_meta(target);
  ClipMeta meta;
  if (auto m = read_clip_meta(target)) {
    meta = *m;
  } else {
    meta = ClipMeta{};
    meta.version = 0;
  }
  meta.cloud_clip_id = cloud_id;
  meta.title = title;
  if (!store_clip_meta(target, meta)) {
    // Without its cloud id the clip would not be known as this cloud clip again (the next
    // download of it would be filed beside it): nothing of it stays.
    remove_clip_files(target);
    return std::nullopt;
  }
  entry->cloud_clip_id = cloud_id;
  entry->title = title;
  return entry;
}

Result<Json> download_cloud_clip(const std::string& url, const std::string& local_id, const std::string& clip_id,
                                 const std::optional<std::string>& title, const DownloadOptions& options) {
  if (url.compare(0, 8, "https://") != 0) return error("downloadFailed");
  auto root = clips_root();
  if (!root) return std::move(root).take_error();
  return download_cloud_clip_into(*root, url, local_id, clip_id, title, options);
}

Result<Json> download_cloud_clip_into(const fs::path& root, const std::string& url, const std::string& local_id,
                                      const std::string& clip_id, const std::optional<std::string>& title,
                                      const DownloadOptions& options) {
  const auto failed = [] { return Result<Json>(error("downloadFailed")); };
  if (url.compare(0, 8, "https://") != 0) return failed();
  if (!ensure_dir(root)) return failed();

  // The target: the first free name, or a clip already here that is this cloud clip.
  const std::string name = cloud_clip_file_name(local_id, clip_id);
  auto pick = [&](int from, fs::path& out) -> std::optional<Result<Json>> {
    for (int i = from; i <= kMaxNameTries; ++i) {
      fs::path c = candidate(root, name, i);
      switch (slot_of(c, clip_id)) {
        case Slot::free:
          out = c;
          return std::nullopt;
        case Slot::same_clip:
          return clip_entry_or_not_found(clip_entry(c));
        case Slot::taken:
          break;
      }
    }
    return failed();
  };
  fs::path target;
  if (auto done = pick(1, target)) return std::move(*done);

  // A part file of this download alone.
  const fs::path part = root / (target.stem().string() + "." + random_hex() + ".mp4.part");
  int fd = -1;
  bool head_seen = false;
  bool refused = false;
  auto remove_part = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(part.c_str());
  };

  net::ClientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.max_body_bytes = options.max_bytes;
  net::HttpClient client(client_options);
  net::Request req;
  req.url = url;
  req.on_head = [&](const net::ResponseHead& h) {
    head_seen = true;
    if (h.status < 200 || h.status > 299) {
      log_line("library", "storage answered " + std::to_string(h.status));
      refused = true;
      return net::BodyDecision::stop;
    }
    if (h.content_length && *h.content_length > options.max_bytes) {
      refused = true;
      return net::BodyDecision::stop;
    }
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      refused = true;
      return net::BodyDecision::stop;
    }
    return net::BodyDecision::read;
  };
  req.on_body = [&](const char* data, std::size_t size) -> Status {
    while (size > 0) {
      ssize_t w = ::write(fd, data, size);
      if (w < 0) {
        if (errno == EINTR) continue;
        return error(errno_text(errno));
      }
      data += w;
      size -= static_cast<std::size_t>(w);
    }
    return {};
  };
  net::HttpOutcome out = client.send(std::move(req));
  if (!out) {
    if (!head_seen) log_line("library", "download failed: " + out.error->text);
    remove_part();
    return failed();
  }
  if (refused || fd < 0 || ::fsync(fd) != 0) {
    remove_part();
    return failed();
  }
  ::close(fd);
  fd = -1;
  // Only a clip is filed: anything else (a playlist naming other files, say) never becomes one.
  if (!is_mp4_clip(part)) {
    log_line("library", "the download is not an MP4 clip");
    remove_part();
    return failed();
  }

  // The rename never replaces a file: a name taken meanwhile moves the clip to the next one.
  for (int tries = 0;; ++tries) {
    if (options.rename ? options.rename(part, target) : rename_no_replace(part, target)) break;
    if (errno != EEXIST || tries >= 3) {
      remove_part();
      return failed();
    }
    if (auto done = pick(2, target)) {
      remove_part();
      return std::move(*done);
    }
  }

  auto normalized = normalize_title(title);
  std::optional<ClipEntry> entry;
  try {
    entry = finish_cloud_download(target, clip_id, normalized);
  } catch (const std::exception& e) {
    return error(e.what());
  }
  if (!entry) return failed();
  return entry->to_json();
}

}  // namespace zentrova::library
