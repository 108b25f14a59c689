/*
 * Downloads one listed match's compressed replay and turns it into a registered demo file.
 * valve_download looks up the URL that the match listing stored in valve_urls. It claims the match
 * id in valve_downloading so only one download per id runs, and it publishes a fresh cancel flag
 * for valve_cancel. fetch_replay streams the HTTP body into "<demo>.bz2.part", unpack_bz2_demo
 * decodes it through Bz2Reader into "<demo>.part", and a rename puts the finished file in place.
 * Both steps share the same byte limit and cancel flag.
 */
#include "demos/valve_download.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/folders.h"
#include "core/fs.h"
#include "core/log.h"
#include "demos/faceit.h"
#include "demos/valve_records.h"
#include "net/http_client.h"

namespace zentrova::demos {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBz2InputBuffer = 8 * 1024;
constexpr std::size_t kOutputStep = 1 << 20;
constexpr std::size_t kDemoWriteBuffer = 8 * 1024;
constexpr std::chrono::seconds kReplayTimeout{1200};

// True only for a non-empty run of ASCII digits, so "" and "12a" both fail.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Decodes bzip2 streams one after another until the input ends; input that ends inside a
// stream, or data that is not bzip2, is an error.
class Bz2Reader {
 public:
  explicit Bz2Reader(std::FILE* in) : in_(in) {}
  ~Bz2Reader() {
    if (in_stream_) BZ2_bzDecompressEnd(&strm_);
  }
  Bz2Reader(const Bz2Reader&) = delete;
  Bz2Reader& operator=(const Bz2Reader&) = delete;

  // Up to `cap` decoded bytes (0 at the end), or nothing on an error.
  std::optional<std::size_t> read(char* out, std::size_t cap) {
    std::size_t produced = 0;
    while (produced < cap) {
      // Input is refilled only once the decoder has used all of it; a zero-byte read without a
      // stream error marks the end and leaves avail_in at 0.
      if (strm_.avail_in == 0 && !eof_) {
        const std::size_t n = std::fread(input_.data(), 1, input_.size(), in_);
        if (n == 0) {
          if (std::ferror(in_)) return std::nullopt;
          eof_ = true;
        }
        strm_.next_in = input_.data();
        strm_.avail_in = static_cast<unsigned>(n);
      }
      // A new decoder starts for each stream, so concatenated streams come out as one output;
      // ending exactly after a stream's end marker is the normal end and returns what was produced
      // so far.
      if (!in_stream_) {
        if (strm_.avail_in == 0 && eof_) break;  // the end between two streams
        if (BZ2_bzDecompressInit(&strm_, 0, 0) != BZ_OK) return std::nullopt;
        in_stream_ = true;
      }
      strm_.next_out = out + produced;
      strm_.avail_out = static_cast<unsigned>(cap - produced);
      const int rc = BZ2_bzDecompress(&strm_);
      // produced counts from the start of out, so cap minus the room left is the total written
      // across every pass of this loop.
      produced = cap - strm_.avail_out;
      if (rc == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&strm_);
        in_stream_ = false;
        continue;
      }
      if (rc != BZ_OK) return std::nullopt;
      // The decoder returned BZ_OK and still has output room, but no input is left, so the stream
      // stopped before its end marker.
      if (strm_.avail_in == 0 && eof_ && strm_.avail_out > 0) return std::nullopt;  // cut short
    }
    return produced;
  }

 private:
  std::FILE* in_;
  // Zero-initialised because BZ2_bzDecompressInit reads the allocator fields, and null there
  // selects bzlib's default allocator.
  bz_stream strm_{};
  std::vector<char> input_ = std::vector<char>(kBz2InputBuffer);
  // Whether strm_ holds an initialised decoder; read and the destructor end it only then.
  bool in_stream_ = false;
  bool eof_ = false;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Removes a match id from the running downloads when it ends.
class DownloadClaim {
 public:
  DownloadClaim(DemoMovie& movie, std::string id) : movie_(movie), id_(std::move(id)) {
    // insert reports false when the id is already present, meaning another download of this match
    // is running; this claim then stays unclaimed and its destructor leaves the other's entry in
    // place.
    claimed_ = movie_.valve_downloading.with([&](auto& ids) { return ids.insert(id_).second; });
  }
  ~DownloadClaim() {
    if (claimed_) movie_.valve_downloading.with([&](auto& ids) { ids.erase(id_); });
  }
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  DemoMovie& movie_;
  std::string id_;
  bool claimed_ = false;
};

// Streams the body into the compressed part file. The part file exists once `opened` is set.
DemoStatus fetch_replay(const host::App& app, const std::string& url, const fs::path& part,
                        const std::atomic<bool>& cancel, std::uint64_t limit, bool& opened) {
  net::ClientOptions o;
  o.https_only = false;
  o.max_redirects = 0;
  o.timeout = kReplayTimeout;
  const net::HttpClient client(o);

  std::optional<DemoError> failure;
  File out;
  std::uint64_t announced = 0, received = 0;
  net::Request r;
  r.url = url;
  r.on_head = [&](const net::ResponseHead& h) {
    // A non-2xx head stops before any file is made; the status is judged after send returns, where
    // 404 becomes demo_expired.
    if (h.status < 200 || h.status > 299) return net::BodyDecision::stop;
    announced = h.content_length.value_or(0);
    // A missing Content-Length counts as 0 and passes here; the running total in on_body still
    // enforces the limit.
    if (announced > limit) {
      failure = DemoError::demo_download_failed;
      return net::BodyDecision::stop;
    }
    // Set before fopen so the caller also removes the part path when opening it failed.
    opened = true;
    out.reset(std::fopen(part.c_str(), "wbe"));
    if (!out) {
      failure = DemoError::demo_download_failed;
      return net::BodyDecision::stop;
    }
    return net::BodyDecision::read;
  };
  r.on_body = [&](const char* data, std::size_t size) -> Status {
    // Cancellation is seen once per body piece, so a long stall between pieces delays it.
    if (cancel.load()) {
      failure = DemoError::cancelled;
      return error("cancelled");
    }
    received += size;
    if (received > limit) {
      failure = DemoError::demo_download_failed;
      return error("too large");
    }
    if (std::fwrite(data, 1, size, out.get()) != size) {
      failure = DemoError::demo_download_failed;
      return error("write");
    }
    // Progress fills 0.9 of the bar and the rest is left for unpacking; for example, 300 of 600 MB
    // emits 0.45. Without a Content-Length no progress is sent.
    if (announced != 0) app.emit(kDownloadEvent, static_cast<double>(received) / static_cast<double>(announced) * 0.9);
    return {};
  };
  net::HttpOutcome outcome = client.send(std::move(r));
  // A failure recorded by a callback takes precedence over the transport outcome, so a cancel
  // reports cancelled rather than a network error.
  if (failure) return *failure;
  if (!outcome) {
    // Whether the head had arrived: a failure before it is "no response".
    if (!opened) log_line("valve", "demo download failed: " + outcome.error->text);
    return DemoError::demo_download_failed;
  }
  const long status = outcome.response.head.status;
  if (status == 404) return DemoError::demo_expired;
  if (status < 200 || status > 299) {
    log_line("valve", "the replay host answered " + std::to_string(status) + " " + std::string(net::reason_phrase(status)));
    return DemoError::demo_download_failed;
  }
  if (!out) return DemoError::demo_download_failed;
  // fclose is checked because buffered data is flushed there, and a full disk can first show up
  // then.
  if (std::fclose(out.release()) != 0) return DemoError::demo_download_failed;
  return {};
}

}  // namespace

DemoStatus unpack_bz2_demo(const fs::path& source, const fs::path& target, const std::atomic<bool>& cancel,
                           std::uint64_t limit) {
  File in(std::fopen(source.c_str(), "rbe"));
  if (!in) return DemoError::demo_download_failed;
  File out(std::fopen(target.c_str(), "wbe"));
  if (!out) return DemoError::demo_download_failed;
  std::vector<char> write_buffer(kDemoWriteBuffer);
  std::setvbuf(out.get(), write_buffer.data(), _IOFBF, write_buffer.size());
  Bz2Reader reader(in.get());
  std::vector<char> step(kOutputStep);
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.load()) return DemoError::cancelled;
    auto n = reader.read(step.data(), step.size());
    if (!n) return DemoError::demo_download_failed;
    if (*n == 0) break;
    total += *n;
    // The limit is checked before writing, so at most limit decoded bytes reach the target; a step
    // that brings a 2 GiB limit's total to 2 GiB plus one byte fails unwritten.
    if (total > limit) return DemoError::demo_download_failed;
    if (std::fwrite(step.data(), 1, *n, out.get()) != *n) return DemoError::demo_download_failed;
  }
  if (std::fclose(out.release()) != 0) return DemoError::demo_download_failed;
  // The magic is checked only once the file is complete and closed, so a valid bzip2 archive of
  // anything but a demo fails here.
  if (!is_demo_file(target)) return DemoError::demo_download_failed;
  return {};
}

DemoResult<DemoEntry> valve_download(const host::App& app, DemoMovie& movie, const std::string& match_id) {
  auto url = movie.valve_urls.with([&](const auto& urls) -> std::optional<std::string> {
    auto it = urls.find(match_id);
    if (it == urls.end()) return std::nullopt;
    return it->second;
  });
  // A match for which the last listing stored no usable URL reports demo_expired.
  if (!url) return DemoError::demo_expired;
  // The id becomes part of a file name, so only digits are accepted, which keeps that name a plain
  // entry of the demos folder.
  if (!all_digits(match_id)) return DemoError::demo_download_failed;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Stored before the remaining checks, so valve_cancel reaches this newest call even during
  // setup; an older download's flag goes out of its reach.
  movie.valve_cancel.with([&](auto& flag) { flag = cancel; });
  auto folder = app_data_subdir("demos");
  if (!folder) return DemoError::demo_download_failed;
  if (!is_replay_url(*url)) return DemoError::demo_download_failed;
  if (!ensure_dir(*folder)) return DemoError::demo_download_failed;

  const std::string name = "match730_" + match_id + ".dem";
  const fs::path demo = *folder / name;
  std::error_code ec;
  // An existing demo is reused without downloading; progress still ends at 1.0 and the file is
  // registered again.
  if (!fs::is_regular_file(demo, ec)) {
    DownloadClaim claim(movie, match_id);
    if (!claim.claimed()) return DemoError::demo_download_failed;
    const fs::path packed = fs::path(demo).concat(".bz2.part");
    const fs::path unpacked = fs::path(demo).concat(".part");
    bool opened = false;
    DemoStatus st = fetch_replay(app, *url, packed, *cancel, movie.options.max_replay_bytes, opened);
    if (st) st = unpack_bz2_demo(packed, unpacked, *cancel, movie.options.max_replay_bytes);
    // The finished file appears under its final name only after it is complete and checked.
    if (st && ::rename(unpacked.c_str(), demo.c_str()) != 0) st = DemoError::demo_download_failed;
    // Removal is limited to paths this call may have created; after a successful rename the .part
    // path is already gone.
    if (opened) {
      remove_quietly(packed);
      remove_quietly(unpacked);
    }
    if (!st) return st.error();
  }
  app.emit(kDownloadEvent, 1.0);
  return DemoEntry{register_demo(movie, demo), name, file_size_or_zero(demo)};
}

void valve_cancel(DemoMovie& movie) {
  movie.valve_cancel.with([](auto& flag) {
    if (flag) flag->store(true);
  });
}

}  // namespace zentrova::demos
