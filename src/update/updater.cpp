/*
 * Drives one update through three blocking steps that the caller runs in order. check asks each
 * configured endpoint in turn for the manifest, and turns this platform's entry into an Update
 * only when its version is newer than the program's. download streams that Update's URL into a
 * fresh file under download_dir and checks its signature before it returns the path. install
 * checks the same file again and hands it to install_bundle. All three read only the options fixed
 * at construction, and a cancelled request is kept apart from other network failures.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <variant>

#include "net/http_client.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace zentrova::update {

namespace {

// Each byte becomes two hex digits, so random_hex(12) yields 24 characters; each digit pair comes
// from the low 8 bits of one random_device draw.
std::string random_hex(std::size_t bytes) {
  static const char* hex = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rd()) & 0xff;
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Cancellation gets its own kind so the caller can tell a stop from a failure; every other HTTP
// error becomes a network error prefixed with `what`.
UpdateError from_http(const net::HttpError& e, const std::string& what) {
  if (e.kind == net::HttpErrorKind::cancelled) return update_error(UpdateErrorKind::cancelled, "cancelled");
  return update_error(UpdateErrorKind::network, what + ": " + e.text);
}

UpdateError from_signature(const SignatureError& e) {
  return update_error(UpdateErrorKind::signature, "the update's signature was refused: " + e.text);
}

// Writes every byte or fails.
bool write_all(int fd, const char* data, std::size_t n) {
  // write may accept fewer bytes than asked, so the loop advances and writes again. EINTR is
  // retried, and any other error returns false with errno left as write set it, which the body
  // callback then reads through strerror.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Json Update::to_json() const {
  return Json{{"currentVersion", current_version}, {"version", version},
              {"date", json_or_null(date)},        {"body", json_or_null(body)},
              {"rawJson", raw}};
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  // An empty platform is replaced here, once, by platform_key(), so every check passes the same
  // key to parse_manifest.
  if (options_.platform.empty()) options_.platform = platform_key();
}

Outcome<std::optional<Update>> Updater::check(const CancelToken& cancel) const {
  // This check comes before any request: with no endpoints the loop would never set `last`.
  if (options_.endpoints.empty()) return update_error(UpdateErrorKind::no_endpoint, "no update endpoint is configured");
  auto current = SemVer::parse(options_.current_version);
  if (!current) return update_error(UpdateErrorKind::manifest, "the program's version is not a semantic version");
  net::ClientOptions co;
  co.timeout = options_.manifest_timeout;
  co.max_body_bytes = options_.max_manifest_bytes;
  const net::HttpClient client(co);
  std::optional<UpdateError> last;
  // Endpoints are tried in order. A fetch failure or a status other than 200 or 204 moves on and
  // remembers that error. The first endpoint that answers 200 or 204 decides the result, even when
  // its manifest is invalid. Example: A times out and B answers 204, so there is no update; if
  // both fail, B's error is returned.
  for (const auto& endpoint : options_.endpoints) {
    net::Request req;
    req.url = endpoint;
    req.headers.push_back({"Accept", "application/json"});
    req.cancel = cancel;
    auto out = client.send(std::move(req));
    if (!out) {
      last = from_http(*out.error, "the update manifest could not be fetched from " + endpoint);
      // A cancel ends the check at once instead of trying the remaining endpoints.
      if (last->kind == UpdateErrorKind::cancelled) return *last;
      continue;
    }
    const long status = out.response.head.status;
    if (status == 204) return std::optional<Update>();
    if (status != 200) {
      last = update_error(UpdateErrorKind::network,
                          "the update endpoint " + endpoint + " answered " + std::to_string(status));
      continue;
    }
    auto entry = parse_manifest(out.response.body, options_.platform);
    // An unusable manifest, or one with no entry for this platform, ends the check without trying
    // later endpoints.
    if (!entry) return entry.error();
    auto offered = SemVer::parse(entry->version);
    // Only a strictly newer version is offered: with current 1.4.0, an offered 1.4.0 yields
    // nothing and 1.5.0 yields an Update. An offered version that does not parse also yields no
    // update rather than an error.
    if (!offered || offered->compare(*current) <= 0) return std::optional<Update>();
    Update u;
    u.current_version = options_.current_version;
    u.version = entry->version;
    u.date = entry->pub_date;
    u.body = entry->notes;
    u.url = entry->url;
    u.signature = entry->signature;
    u.raw = entry->raw;
    return std::optional<Update>(std::move(u));
  }
  // Reached only when every endpoint failed; `last` holds the error of the final endpoint tried.
  return *last;
}

Failure Updater::verify(const Update& update, const fs::path& file) const {
  // The configured key is parsed first, so a bad key is reported as such and not as a refused
  // bundle signature.
  auto key = parse_public_key(options_.pubkey);
  if (auto* e = std::get_if<SignatureError>(&key)) {
    return update_error(UpdateErrorKind::signature, "the configured public key is not usable: " + e->text);
  }
  auto sig = parse_signature(update.signature);
  if (auto* e = std::get_if<SignatureError>(&sig)) return from_signature(*e);
  if (auto e = verify_file(std::get<PublicKey>(key), std::get<Signature>(sig), file)) return from_signature(*e);
  return std::nullopt;
}

Outcome<fs::path> Updater::download(const Update& update, const std::function<void(const DownloadProgress&)>& progress,
                                    const CancelToken& cancel) const {
  std::error_code ec;
  // An existing folder is not an error; only a failure to create it is.
  fs::create_directories(options_.download_dir, ec);
  if (ec) return update_error(UpdateErrorKind::io, "cannot make " + options_.download_dir.string() + ": " + ec.message());
  const fs::path file = options_.download_dir / ("bundle-" + random_hex(12) + ".tar.gz");
  // O_EXCL never opens a file that already exists, so the random name plus this flag always gives
  // a new file. Mode 0600 limits it to this user.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return update_error(UpdateErrorKind::io, "cannot create " + file.string() + ": " + std::strerror(errno));
  // Every failure path below removes the partial or refused file; the descriptor is closed before
  // any of them runs.
  auto discard = [&] { ::unlink(file.c_str()); };

  net::ClientOptions co;
  co.stall.limit = options_.stall_limit;
  // The stall check runs every 3 s, or as often as the limit when that is shorter: a 60 s limit
  // checks every 3 s, a 1 s limit every 1 s.
  co.stall.check_every = std::min(options_.stall_limit, std::chrono::milliseconds(3000));
  co.max_body_bytes = options_.max_bundle_bytes;
  const net::HttpClient client(co);
  DownloadProgress state;
  long status = 0;
  net::Request req;
  req.url = update.url;
  req.cancel = cancel;
  // A status other than 200 stops before any body byte is written. The status is kept because the
  // send itself can still succeed. The first progress report carries 0 bytes and the announced
  // length.
  req.on_head = [&](const net::ResponseHead& head) {
    status = head.status;
    state.content_length = head.content_length;
    if (status != 200) return net::BodyDecision::stop;
    if (progress) progress(state);
    return net::BodyDecision::read;
  };
  req.on_body = [&](const char* data, std::size_t n) -> Status {
    // A failed write hands an error Status to the client, with errno's text.
    if (!write_all(fd, data, n)) return error(std::string("cannot write the download: ") + std::strerror(errno));
    state.downloaded += n;
    if (progress) progress(state);
    return {};
  };
  auto out = client.send(std::move(req));
  // fsync runs before close, but its result is checked only after the HTTP outcome and the status,
  // so those errors take precedence in the message.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!out) {
    discard();
    return from_http(*out.error, "the update could not be downloaded");
  }
  if (status != 200) {
    discard();
    return update_error(UpdateErrorKind::network, "the update server answered " + std::to_string(status));
  }
  if (!synced) {
    discard();
    return update_error(UpdateErrorKind::io, "cannot write the download to disk");
  }
  // The signature is checked as soon as the file is complete, so a refused bundle is deleted and
  // never returned.
  if (auto f = verify(update, file)) {
    discard();
    return *f;
  }
  return file;
}

Failure Updater::install(const Update& update, const fs::path& bundle) const {
  // The bundle is checked again because the file on disk may have changed since download verified
  // it.
  if (auto f = verify(update, bundle)) return f;
  InstallTarget target;
  target.install_dir = options_.install_dir;
  target.identifier = options_.identifier;
  target.version = update.version;
  target.program = options_.program;
  target.limits = options_.bundle_limits;
  return install_bundle(bundle, target);
}

}  // namespace zentrova::update
