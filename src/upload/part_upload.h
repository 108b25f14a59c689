// The part upload engine ("upload_transfer_send"): byte ranges of one library file (a clip or
// its poster) sent with one PUT each to the https URLs the page obtained from the cloud
// service. At most 3 parts in flight, up to 3 attempts per part (waits of 1 s and 3 s), an
// attempt on which nothing moved for 45 s abandoned, progress through the transfer's counters
// and "upload://progress", every part stopped as soon as the transfer is cancelled or one part
// fails for good. A part the HTTP client refuses before sending anything (a header or URL it
// cannot send) fails at once, without further attempts. The answer lists the entity tag storage
// returned for each part.
//
// Threads: the send runs on the calling thread and waits there for its parts (the command runs
// on the blocking pool, never on a task worker); each part runs on the runtime's blocking pool.
// Diagnostics under "upload".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "upload/transfers.h"

namespace zentrova::upload {

// The error codes of a send, as the page sees them.
enum class SendError { clip_not_found, upload_cancelled, upload_failed, upload_expired };
std::string_view send_error_text(SendError e);

struct PartTarget {
  std::uint32_t part_number = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order given
};

struct UploadedPart {
  std::uint32_t part_number = 0;
  std::optional<std::string> etag;
  Json to_json() const;
};

// False for the headers the program sets itself ("host", "content-length", any case).
bool skip_managed_header(std::string_view name);

// Sends the parts; the answer is the uploaded parts sorted by number (stable), or the error
// text ("clipNotFound", "uploadCancelled", "uploadFailed", "uploadExpired", or the clips
// root's own error).
Result<std::vector<UploadedPart>> upload_transfer_send(const host::App& app, Transfers& transfers,
                                                       const std::string& transfer_id, const std::string& path,
                                                       const std::vector<PartTarget>& parts, bool report);

}  // namespace zentrova::upload
