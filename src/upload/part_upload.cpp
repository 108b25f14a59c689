/*
 * Uploads byte ranges of one checked library file, one PUT per part, with at most kMaxInFlight
 * parts at once on the blocking pool, and collects each part's entity tag. upload_transfer_send
 * validates the path, the URLs and the ranges, then spawns part tasks and waits on an EndedParts
 * queue that the tasks push into, refilling free slots as parts end. Each task runs
 * upload_part_task, which repeats put_part up to kAttempts times. Every task shares one
 * SendContext. The first failure cancels its child token so running parts stop, and the send still
 * waits for every spawned task before answering.
 */
#include "upload/part_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <variant>

#include "core/ascii.h"
#include "core/fs.h"
#include "core/log.h"
#include "library/clip_listing.h"
#include "net/http_client.h"

namespace zentrova::upload {

namespace {

constexpr std::size_t kMaxInFlight = 3;
// Three attempts mean at most two waits, taken from retry_waits[0] and retry_waits[1].
constexpr int kAttempts = 3;

// An entity tag is accepted only when every byte is printable ASCII or a tab; an empty tag passes.
bool visible_ascii_or_tab(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || u == '\t';
  });
}

// What one send shares with its part tasks.
struct SendContext {
  host::App app;
  net::HttpClient client;
  std::string file;
  // The same record that Transfers hands out, so the counters updated here are what progress
  // reports read.
  std::shared_ptr<TransferRecord> record;
  // Cancelled by record_failure on the first failure; every attempt's request and every retry wait
  // observe it.
  CancelToken child;
  // When false, no byte counters are touched and no progress events are emitted.
  bool report = false;
  UploadTimings timings;
};

// The outcome of one attempt.
struct Attempt {
  enum class Kind { success, retryable, final, cancelled };
  // Retryable is the default, so Attempt{Kind::retryable} needs only the kind.
  Kind kind = Kind::retryable;
  std::optional<std::string> etag;
  SendError error = SendError::upload_failed;
};

// A file descriptor closed when it goes.
struct Fd {
  // Held through a shared_ptr so the descriptor stays open for as long as any copy of the read
  // callback lives.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Attempt put_part(const SendContext& ctx, const PartTarget& part, std::atomic<std::uint64_t>& attempt_bytes) {
  // Each attempt opens the file anew. An open or seek failure is final as clip_not_found and is
  // never retried.
  auto fd = std::make_shared<Fd>();
  fd->fd = ::open(ctx.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd->fd < 0 || ::lseek(fd->fd, static_cast<off_t>(part.offset), SEEK_SET) < 0) {
    return Attempt{Attempt::Kind::final, std::nullopt, SendError::clip_not_found};
  }

  net::BodySource body;
  body.size = part.size;
  auto done = std::make_shared<std::uint64_t>(0);
  const bool report = ctx.report;
  TransferRecord* record = ctx.record.get();
  body.read = [fd, done, &part, &attempt_bytes, report, record](char* buffer, std::size_t max) -> Result<std::size_t> {
    // Reads never pass the part's end and use pread at offset plus done, independent of the file
    // position. Example: offset 10 MiB, size 8 MiB, done 5 MiB and max 1 MiB read 1 MiB at 15 MiB.
    // When done reaches size, 0 ends the body.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, part.size - *done));
    if (want == 0) return std::size_t{0};
    ssize_t n = ::pread(fd->fd, buffer, want, static_cast<off_t>(part.offset + *done));
    if (n < 0) return error("reading the file failed: " + errno_text(errno));
    // A file shorter than the part is an error instead of a body that ends early.
    if (n == 0) return error("the file ended before the part did");
    *done += static_cast<std::uint64_t>(n);
    // Counted per attempt so upload_part_task can remove exactly these bytes from sent_bytes
    // afterwards.
    attempt_bytes += static_cast<std::uint64_t>(n);
    if (report) record->sent_bytes += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  };

  net::Request req;
  req.method = "PUT";
  req.url = part.url;
  for (const auto& [name, value] : part.headers) {
    // Despite its name, skip_managed_header returns true for the headers to keep: host and
    // content-length are dropped and the rest pass in order.
    if (skip_managed_header(name)) req.headers.push_back(net::Header{name, value});
  }
  req.body = std::move(body);
  req.cancel = ctx.child;
  // The answer counts once its head is here; a body is not waited for.
  req.on_head = [](const net::ResponseHead& h) {
    // Only a declared length of exactly zero is read (there is nothing in it); any other length,
    // including an unknown one, stops at the head.
    return h.content_length == std::uint64_t{0} ? net::BodyDecision::read : net::BodyDecision::stop;
  };
  req.on_body = [](const char*, std::size_t) -> Status { return {}; };

  net::HttpOutcome out = ctx.client.send(std::move(req));
  if (!out) {
    switch (out.error->kind) {
      case net::HttpErrorKind::cancelled:
        return Attempt{Attempt::Kind::cancelled};
      case net::HttpErrorKind::invalid_url:
      case net::HttpErrorKind::invalid_header:
      case net::HttpErrorKind::scheme_refused:
      case net::HttpErrorKind::out_of_scope:
      case net::HttpErrorKind::redirect_refused:
        // The client refused to send it (a header, the URL): another attempt would be refused the
        // same way.
        log_line("upload", out.error->text);
        return Attempt{Attempt::Kind::final, std::nullopt, SendError::upload_failed};
      case net::HttpErrorKind::stalled:
        log_line("upload", "nothing sent for " +
                               std::to_string(std::chrono::ceil<std::chrono::seconds>(ctx.timings.stall_limit).count()) +
                               " s");
        return Attempt{Attempt::Kind::retryable};
      default:
        log_line("upload", out.error->text);
        return Attempt{Attempt::Kind::retryable};
    }
  }
  const long status = out.response.head.status;
  if (status >= 200 && status <= 299) {
    const std::string* etag = out.response.head.header("etag");
    // A 2xx with a usable tag succeeds. Without one, only part number 0 succeeds, and any other
    // part fails for good.
    if (etag && visible_ascii_or_tab(*etag)) return Attempt{Attempt::Kind::success, *etag};
    if (part.part_number == 0) return Attempt{Attempt::Kind::success, std::nullopt};
    return Attempt{Attempt::Kind::final, std::nullopt, SendError::upload_failed};
  }
  log_line("upload", "storage answered " + std::to_string(status) + " " + std::string(net::reason_phrase(status)));
  // 403 is final as upload_expired, never retried.
  if (status == 403) return Attempt{Attempt::Kind::final, std::nullopt, SendError::upload_expired};
  // 408, 429 and every 5xx are retried. Other statuses are final, including 3xx, since the client
  // follows no redirects.
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return Attempt{Attempt::Kind::retryable};
  return Attempt{Attempt::Kind::final, std::nullopt, SendError::upload_failed};
}

using PartResult = std::variant<UploadedPart, SendError>;

PartResult upload_part_task(const SendContext& ctx, const PartTarget& part) {
  TransferRecord& record = *ctx.record;
  bool marked_retrying = false;
  // Its destructor runs on every exit, including exceptions, so a task that raised retrying_parts
  // lowers it exactly once.
  struct Unmark {
    TransferRecord& record;
    bool& marked;
    ~Unmark() {
      if (marked) subtract_saturating(record.retrying_parts, 1);
    }
  } unmark{record, marked_retrying};

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::atomic<std::uint64_t> attempt_bytes{0};
    Attempt a = put_part(ctx, part, attempt_bytes);
    // This attempt's bytes are removed whatever its outcome, and success then adds the whole part,
    // so each part counts once. Example: 3 of 8 MiB sent then failure drops 3 MiB; a later success
    // nets +8 MiB.
    if (ctx.report) subtract_saturating(record.sent_bytes, attempt_bytes.load());
    switch (a.kind) {
      case Attempt::Kind::cancelled:
        return SendError::upload_cancelled;
      case Attempt::Kind::success:
        if (ctx.report) record.sent_bytes += part.size;
        return UploadedPart{part.part_number, a.etag};
      case Attempt::Kind::final:
        return a.error;
      case Attempt::Kind::retryable:
        break;
    }
    // After the last retryable attempt, the part fails without waiting.
    if (attempt == kAttempts) return SendError::upload_failed;
    if (!marked_retrying) {
      marked_retrying = true;
      record.retrying_parts += 1;
    }
    // Attempt 1 waits retry_waits[0] and attempt 2 waits retry_waits[1]; a cancel during the wait
    // ends the part as cancelled.
    if (ctx.child.wait_for(ctx.timings.retry_waits[attempt - 1])) return SendError::upload_cancelled;
  }
  return SendError::upload_failed;
}

// Ended part tasks, in the order they ended.
struct EndedParts {
  std::mutex mu;
  std::condition_variable cv;
  // Tasks push under mu and notify; the sending thread swaps the whole deque out.
  std::deque<std::optional<PartResult>> ended;  // nothing: the task ended abnormally
};

void emit_progress(const host::App& app, const std::string& id, const TransferRecord& record) {
  app.emit(kProgressEvent, TransferProgress::of(id, record).to_json());
}

}  // namespace

std::string_view send_error_text(SendError e) {
  switch (e) {
    case SendError::clip_not_found: return "clipNotFound";
    case SendError::upload_cancelled: return "uploadCancelled";
    case SendError::upload_failed: return "uploadFailed";
    case SendError::upload_expired: return "uploadExpired";
  }
  // Reached only for a value outside the four enumerators.
  return "uploadFailed";
}

Json UploadedPart::to_json() const {
  Json j = Json::object();
  j["partNumber"] = part_number;
  j["etag"] = json_or_null(etag);
  return j;
}

bool skip_managed_header(std::string_view name) { return !ascii_iequal(name, "host") && !ascii_iequal(name, "content-length"); }

Result<std::vector<UploadedPart>> upload_transfer_send(const host::App& app, Transfers& transfers,
                                                       const std::string& transfer_id, const std::string& path,
                                                       const std::vector<PartTarget>& parts, bool report) {
  auto fail = [](SendError e) { return Result<std::vector<UploadedPart>>(error(std::string(send_error_text(e)))); };

  // Only an mp4 or jpg path accepted by checked_clip_path goes on; that function's own error text
  // is returned unchanged.
  auto canon = library::checked_clip_path(path, {"mp4", "jpg"});
  if (!canon) return std::move(canon).take_error();
  std::shared_ptr<TransferRecord> record = transfers.lookup(transfer_id);
  // An id with no open transfer reads as cancelled.
  if (!record) return fail(SendError::upload_cancelled);
  for (const auto& p : parts) {
    // Every URL is checked before anything is sent, so one non-https URL fails the whole send with
    // no part uploaded.
    if (p.url.size() < 8 || p.url.compare(0, 8, "https://") != 0) return fail(SendError::upload_failed);
  }
  struct stat st {};
  if (::stat(canon->c_str(), &st) != 0) return fail(SendError::clip_not_found);
  const auto length = static_cast<std::uint64_t>(st.st_size);
  for (const auto& p : parts) {
    // Written as size > length - offset so it cannot overflow. Example: length 100, offset 90,
    // size 20 gives 20 > 10, which fails.
    if (p.offset > length || p.size > length - p.offset) return fail(SendError::upload_failed);
  }
  if (report) {
    std::uint64_t total = 0;
    for (const auto& p : parts) total += p.size;  // each part lies within the file: no overflow worth guarding
    record->total_bytes = total;
    record->sent_bytes = 0;
  }

  const UploadTimings timings = transfers.timings();
  net::ClientOptions options;
  options.max_redirects = 0;  // a redirect is an answer like any other status
  options.stall.limit = timings.stall_limit;
  options.stall.check_every = timings.stall_check_every;
  auto ctx = std::make_shared<SendContext>(
      SendContext{app, net::HttpClient(options), canon->string(), record, record->cancel_token.child(), report, timings});

  using Clock = std::chrono::steady_clock;
  // Progress goes out once at the start and then at most once per progress_every.
  Clock::time_point next_tick = Clock::now();
  if (report) {
    emit_progress(app, transfer_id, *record);
    next_tick += timings.progress_every;
  }

  auto ended = std::make_shared<EndedParts>();
  std::vector<UploadedPart> results;
  std::optional<SendError> failure;
  std::size_t running = 0;
  std::size_t next = 0;
  // Only the first failure is kept; the cancellations it causes in other parts do not replace it.
  auto record_failure = [&](SendError e) {
    if (failure) return;
    failure = e;
    ctx->child.cancel();
  };

  for (;;) {
    // No new parts start after a failure, but parts already running are still drained.
    while (running < kMaxInFlight && !failure && next < parts.size()) {
      const PartTarget& part = parts[next++];
      try {
        // Capturing `part` by reference holds because this function returns only once every
        // spawned task has reported. An exception inside a task becomes an empty result, and so
        // upload_failed.
        app.tasks().spawn_blocking([ctx, ended, &part] {
          std::optional<PartResult> r;
          try {
            r = upload_part_task(*ctx, part);
          } catch (...) {
            r.reset();
          }
          {
            std::lock_guard lock(ended->mu);
            ended->ended.push_back(std::move(r));
          }
          ended->cv.notify_all();
        });
        ++running;
      } catch (const std::exception&) {
        record_failure(SendError::upload_failed);
      }
    }
    if (running == 0) break;

    std::deque<std::optional<PartResult>> batch;
    {
      std::unique_lock lock(ended->mu);
      if (report) {
        // With reporting on, the wait also ends at next_tick so progress still goes out while
        // nothing ends.
        ended->cv.wait_until(lock, next_tick, [&] { return !ended->ended.empty(); });
      } else {
        ended->cv.wait(lock, [&] { return !ended->ended.empty(); });
      }
      batch.swap(ended->ended);
    }
    for (auto& r : batch) {
      --running;
      if (!r) {
        record_failure(SendError::upload_failed);
      } else if (auto* part = std::get_if<UploadedPart>(&*r)) {
        results.push_back(std::move(*part));
      } else {
        record_failure(std::get<SendError>(*r));
      }
    }
    if (report && Clock::now() >= next_tick) {
      emit_progress(app, transfer_id, *record);
      next_tick = Clock::now() + timings.progress_every;
    }
  }

  if (report) emit_progress(app, transfer_id, *record);
  // A cancel of the transfer itself takes precedence over any recorded failure.
  if (record->cancel_token.cancelled()) return fail(SendError::upload_cancelled);
  if (failure) return fail(*failure);
  // Parts end in any order; stable sorting keeps repeated part numbers in the order they ended.
  std::stable_sort(results.begin(), results.end(),
                   [](const UploadedPart& a, const UploadedPart& b) { return a.part_number < b.part_number; });
  return results;
}

}  // namespace zentrova::upload
