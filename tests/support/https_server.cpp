#include "support/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zentrova::testing {

namespace {

// Case-insensitive comparison, used for header names and for values such as "chunked"; strings of
// different lengths never match.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reason phrase for the status line when the Reply gives none; codes not listed get the generic
// word, so 418 yields "HTTP/1.1 418 Status".
std::string standard_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Builds one extension from OpenSSL's configuration-string syntax; the certificate is passed as
// both issuer and subject because it signs itself. X509_add_ext keeps its own copy, so the built
// extension is freed on both paths.
bool add_ext(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// True for IPv4 or IPv6 literal text, so the subject alternative name gets an IP entry instead of
// a DNS one.
bool is_ip(const std::string& name) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

}  // namespace

// ---- certificate -----------------------------------------------------------------------------

std::optional<TestCertificate> TestCertificate::make(const fs::path& folder, const std::vector<std::string>& names) {
  // Makes a throwaway P-256 key and a self-signed certificate for `names`, writes both as PEM into
  // `folder`, and answers nullopt if any step fails.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return std::nullopt;
  X509* cert = X509_new();
  bool ok = cert != nullptr;
  if (ok) {
    // The value 2 means X.509 v3, which the extensions added below need.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the random 64-bit serial positive, as ASN.1 integers are signed.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Valid from an hour ago for seven days, so a slightly different clock does not see it as not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    // The CN is the first name, or "localhost" when there are none; with no names no subject
    // alternative name is added at all.
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(names.empty() ? "localhost" : names[0].c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    std::string alt;
    for (const auto& n : names) {
      if (!alt.empty()) alt += ",";
      alt += (is_ip(n) ? "IP:" : "DNS:") + n;
    }
    // CA:TRUE with keyCertSign lets the same file act as the authority a client is told to trust
    // (ca_file), while serverAuth lets it be the server's own certificate; signing comes last so
    // it covers every extension.
    ok = add_ext(cert, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
         add_ext(cert, NID_ext_key_usage, "serverAuth") && add_ext(cert, NID_subject_key_identifier, "hash") &&
         (alt.empty() || add_ext(cert, NID_subject_alt_name, alt)) && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  // Fixed file names, so a second call into the same folder overwrites the first pair.
  TestCertificate out{folder / "cert.pem", folder / "key.pem"};
  if (ok) {
    FILE* c = std::fopen(out.cert_file.c_str(), "w");
    FILE* k = std::fopen(out.key_file.c_str(), "w");
    // Files are written only when building succeeded; any failed open or write turns the whole
    // result into nullopt. The key is written unencrypted.
    ok = c && k && PEM_write_X509(c, cert) == 1 && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  // Both free functions accept null, so this cleanup serves the success and every failure path.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  return out;
}

// ---- requests and replies --------------------------------------------------------------------

const std::string* ServedRequest::header(const std::string& name) const {
  // The first header whose name matches case-insensitively wins; later repeats are not seen. Null
  // when absent.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

// Only the body is set; status and every other field keep the defaults of Reply.
Reply Reply::ok(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  return r;
}

// The target goes out in a Location header.
Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// ---- connection ------------------------------------------------------------------------------

struct HttpsTestServer::Connection {
  // Guards fd so close, shut and reset from the serving thread and from stop do not race.
  std::mutex mu;
  int fd = -1;
  SSL* ssl = nullptr;
  // Acceptance order starting at 1, copied into each ServedRequest so a test can tell which
  // requests shared a connection.
  std::size_t number = 0;
  std::string pending;  // bytes read past the last request

  // Whatever close or reset left open is freed here without a TLS close notice.
  ~Connection() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Unblocks a thread waiting in a read or a write.
  void shut() {
    std::lock_guard lock(mu);
    // shutdown rather than close: the descriptor stays valid for the serving thread, whose blocked
    // read or write then fails and ends it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // Ends the connection in order: TLS close notice, then the socket.
  void close() {
    std::lock_guard lock(mu);
    if (fd < 0) return;
    if (ssl) SSL_shutdown(ssl);
    ::close(fd);
    // -1 marks the connection closed, so later close, reset and shut do nothing.
    fd = -1;
  }

  // Abortive close: lingering on with zero time makes close send RST instead of FIN, so the client
  // sees a reset instead of a clean end.
  void reset() {
    std::lock_guard lock(mu);
    if (fd < 0) return;
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
  }

  long read_some(char* buf, std::size_t n) {
    if (ssl) {
      // SSL_read takes an int, so one read is capped at 1 GiB; a TLS close notice maps to 0 like a
      // TCP end, and every other failure, a receive timeout included, to -1.
      int r = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r;
  }

  // Loops over partial writes; any error or zero-byte write returns false, with an unknown part
  // already sent.
  bool write_all(const char* data, std::size_t n) {
    while (n > 0) {
      long w = 0;
      if (ssl) {
        w = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      } else {
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE on this write.
        w = ::send(fd, data, n, MSG_NOSIGNAL);
      }
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool write_all(const std::string& s) { return write_all(s.data(), s.size()); }

  // Fills `pending` until it holds "\r\n\r\n"; answers the head, or nothing at the end.
  std::optional<std::string> read_head() {
    char buf[16384];
    for (;;) {
      auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The head keeps its closing blank line; bytes after it, the start of a body or of a
        // pipelined request, stay in pending.
        std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        return head;
      }
      // Over 64 KiB without a blank line gives up, so a client that never ends its head cannot
      // grow the buffer without bound.
      if (pending.size() > 65536) return std::nullopt;
      long r = read_some(buf, sizeof buf);
      if (r <= 0) return std::nullopt;
      pending.append(buf, static_cast<std::size_t>(r));
    }
  }

  // Reads exactly n bytes (from pending first), handing them to `take`.
  template <class F>
  bool read_exact(std::uint64_t n, F&& take) {
    // Bytes already buffered are handed over first: n = 100 with 30 pending takes those 30, then
    // reads 70 from the socket.
    std::size_t from_pending = static_cast<std::size_t>(std::min<std::uint64_t>(n, pending.size()));
    if (from_pending) {
      take(pending.data(), from_pending);
      pending.erase(0, from_pending);
      n -= from_pending;
    }
    std::vector<char> buf(256 * 1024);
    while (n > 0) {
      // Each read asks for at most the bytes still owed, so the next request's bytes are not
      // consumed here.
      long r = read_some(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size())));
      if (r <= 0) return false;
      take(buf.data(), static_cast<std::size_t>(r));
      n -= static_cast<std::uint64_t>(r);
    }
    return true;
  }

  // One CRLF-ended line without its CRLF, for chunk sizes, chunk ends and trailers; false on end
  // of stream, error, or 64 KiB without CRLF.
  bool read_line(std::string& line) {
    char buf[4096];
    for (;;) {
      auto end = pending.find("\r\n");
      if (end != std::string::npos) {
        line = pending.substr(0, end);
        pending.erase(0, end + 2);
        return true;
      }
      if (pending.size() > 65536) return false;
      long r = read_some(buf, sizeof buf);
      if (r <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(r));
    }
  }
};

// ---- server ----------------------------------------------------------------------------------

std::unique_ptr<HttpsTestServer> HttpsTestServer::start(Handler handler) { return start(Options{}, std::move(handler)); }

std::unique_ptr<HttpsTestServer> HttpsTestServer::start(Options options, Handler handler) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the test process
  std::unique_ptr<HttpsTestServer> s(new HttpsTestServer());
  s->options_ = std::move(options);
  s->handler_ = std::move(handler);
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX; an unset or empty TMPDIR falls back to /tmp. The folder
  // holds the certificate and key and is removed by the destructor.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentrova-https.XXXXXX";
  // Each early return drops `s`, whose destructor frees the TLS context, closes the socket and
  // removes the folder made so far.
  if (!::mkdtemp(templ.data())) return nullptr;
  s->folder_ = templ;
  if (s->options_.tls) {
    s->cert_ = TestCertificate::make(s->folder_, s->options_.names);
    if (!s->cert_) return nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    s->ssl_ctx_ = ctx;
    // Clients offering only TLS 1.0 or 1.1 fail the handshake.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_file(ctx, s->cert_->cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, s->cert_->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return nullptr;
    }
  }
  // Close-on-exec keeps children the test starts from inheriting the listening socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  s->listen_fd_ = fd;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) return nullptr;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  // The thread holds a raw pointer; stop, run by the destructor, joins it before the server goes
  // away.
  s->acceptor_ = std::thread([p = s.get()] { p->accept_loop(); });
  return s;
}

HttpsTestServer::~HttpsTestServer() {
  // Stopping first ensures no thread still uses the TLS context or the files removed below.
  stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

std::string HttpsTestServer::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Empty for a plain-HTTP server, which has no certificate.
std::string HttpsTestServer::ca_file() const { return cert_ ? cert_->cert_file.string() : std::string(); }

std::vector<ServedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mu_);
  // An entry appears as soon as its head is read and its body fields are filled in later, so a
  // copy taken early may show an empty, incomplete body.
  return requests_;
}

std::size_t HttpsTestServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t HttpsTestServer::connection_count() const {
  std::lock_guard lock(mu_);
  // Counts every connection accepted, closed ones too, since entries are never removed.
  return connections_.size();
}

// The most requests being handled at once, each counted from its recorded head until its turn of
// serve's loop ends.
std::size_t HttpsTestServer::max_in_flight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

bool HttpsTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // serve notifies after each head, after each body and on stop; the predicate counts heads, so
  // false means n were not reached within the timeout.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpsTestServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // A call after a complete stop returns at once, so the destructor's call after an explicit one
    // is harmless.
    if (stopping_ && threads_.empty() && !acceptor_.joinable()) return;
    stopping_ = true;
    // Shutting the sockets under mu_ means no connection can be added between setting stopping_
    // and this; threads in wait_for_stop are released by notify_all.
    for (auto& c : connections_) c->shut();
    threads.swap(threads_);
  }
  cv_.notify_all();
  // Shutdown wakes accept4 in the acceptor; the descriptor is closed only after the join so its
  // number is not reused under a running accept.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  // Connections accepted while stopping add their threads too.
  for (;;) {
    for (auto& t : threads) t.join();
    threads.clear();
    std::lock_guard lock(mu_);
    // Ends once no thread was added since the last swap.
    if (threads_.empty()) break;
    threads.swap(threads_);
  }
}

void HttpsTestServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // EINTR and ECONNABORTED retry; any other error ends accepting without a report.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{};
    // For example 2500 ms becomes 2 s and 500000 µs; reads idle that long fail, ending the
    // connection.
    tv.tv_sec = options_.read_timeout.count() / 1000;
    tv.tv_usec = static_cast<suseconds_t>((options_.read_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    std::lock_guard lock(mu_);
    if (stopping_) return;  // conn closes the socket
    connections_.push_back(conn);
    // Equals the connection's position in connections_ plus one.
    conn->number = connections_.size();
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void HttpsTestServer::serve(std::shared_ptr<Connection> conn) {
  // Closer sends the TLS close notice and closes the socket on every return; the shared_ptr keeps
  // the Connection alive for stop's shut.
  struct Closer {
    Connection* c;
    ~Closer() { c->close(); }
  } closer{conn.get()};
  if (ssl_ctx_) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    if (!conn->ssl) return;
    SSL_set_fd(conn->ssl, conn->fd);
    // A failed handshake ends the connection without recording a request.
    if (SSL_accept(conn->ssl) != 1) return;
  }
  // The stall actions hold the connection open here until stop.
  auto wait_for_stop = [this] {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_; });
  };
  for (;;) {
    auto head = conn->read_head();
    if (!head) return;
    ServedRequest req;
    req.connection = conn->number;
    req.tls_resumed = conn->ssl && SSL_session_reused(conn->ssl) == 1;
    {
      auto line_end = head->find("\r\n");
      std::string line = head->substr(0, line_end);
      auto sp1 = line.find(' ');
      // "GET /a HTTP/1.1" gives method "GET" and target "/a"; a line without two spaces ends the
      // connection unrecorded.
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) return;
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end + 2;
      while (pos < head->size()) {
        auto end = head->find("\r\n", pos);
        // Stops at the blank line closing the head; lines without a colon are dropped, values are
        // trimmed of spaces and tabs, names kept as sent.
        if (end == std::string::npos || end == pos) break;
        std::string h = head->substr(pos, end - pos);
        auto colon = h.find(':');
        if (colon != std::string::npos) {
          std::string v = h.substr(colon + 1);
          while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
          while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
          req.headers.emplace_back(h.substr(0, colon), v);
        }
        pos = end + 2;
      }
    }
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs and before the body is read, so tests see heads of
      // requests whose bodies never complete.
      requests_.push_back(req);
      index = requests_.size() - 1;
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
    }
    cv_.notify_all();
    // Decrements in_flight_ on every exit from this turn of the loop, early returns included.
    struct InFlight {
      HttpsTestServer* s;
      ~InFlight() {
        std::lock_guard lock(s->mu_);
        --s->in_flight_;
      }
    } in_flight{this};

    // The handler sees only the head; with stall_before_body the body stays unread and no 100
    // Continue is sent.
    Reply reply = handler_(req);
    if (reply.action == Reply::Action::stall_before_body) {
      wait_for_stop();
      return;
    }

    // 100 Continue goes only to requests that asked, once the handler did not stall, so the client
    // then sends its body.
    if (const auto* expect = req.header("expect"); expect && iequals(*expect, "100-continue")) {
      if (!conn->write_all(std::string("HTTP/1.1 100 Continue\r\n\r\n"))) return;
    }
    // The body: Content-Length or chunked.
    auto record = [&](const char* data, std::size_t n) {
      // Counts every body byte but keeps at most keep_body_bytes: with 1024, a 5000000-byte upload
      // records body_bytes 5000000 and a 1024-byte body.
      req.body_bytes += n;
      if (req.body.size() < options_.keep_body_bytes) {
        req.body.append(data, std::min(n, options_.keep_body_bytes - req.body.size()));
      }
    };
    bool body_ok = true;
    if (const auto* te = req.header("transfer-encoding"); te && iequals(*te, "chunked")) {
      for (;;) {
        std::string size_line;
        if (!conn->read_line(size_line)) {
          body_ok = false;
          break;
        }
        // Hex size; text after the digits, such as chunk extensions, is ignored. Zero, also from
        // unparsable text, is the last chunk, then trailer lines up to a blank one.
        std::uint64_t size = std::strtoull(size_line.c_str(), nullptr, 16);
        if (size == 0) {
          std::string trailer;
          do {
            if (!conn->read_line(trailer)) {
              body_ok = false;
              break;
            }
          } while (!trailer.empty());
          break;
        }
        std::string crlf;
        // The CRLF after each chunk's data is read and discarded.
        if (!conn->read_exact(size, record) || !conn->read_line(crlf)) {
          body_ok = false;
          break;
        }
      }
    } else if (const auto* cl = req.header("content-length")) {
      // Without either header the body is taken as empty.
      body_ok = conn->read_exact(std::strtoull(cl->c_str(), nullptr, 10), record);
    }
    req.body_complete = body_ok;
    {
      std::lock_guard lock(mu_);
      // index stays valid because requests_ only grows.
      requests_[index].body_bytes = req.body_bytes;
      requests_[index].body = req.body;
      requests_[index].body_complete = body_ok;
    }
    cv_.notify_all();
    // An incomplete body ends the connection with no reply.
    if (!body_ok) return;

    if (reply.action == Reply::Action::stall_after_body) {
      wait_for_stop();
      return;
    }
    if (reply.action == Reply::Action::reset) {
      // After the full body the client gets RST instead of any reply.
      conn->reset();
      return;
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      // A stop during the delay ends the connection unanswered.
      if (cv_.wait_for(lock, reply.delay, [this] { return stopping_; })) return;
    }

    // A generated body gives only a size; its bytes come from generated_byte(offset), so large
    // bodies need no stored buffer.
    const std::uint64_t body_size = reply.generated_body ? *reply.generated_body : reply.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      (reply.reason.empty() ? standard_reason(reply.status) : reply.reason) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // Without Content-Length, closing the connection marks the body's end, so the reply says so.
    const bool close_after = !reply.content_length;
    if (reply.content_length) out += "Content-Length: " + std::to_string(body_size) + "\r\n";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (!conn->write_all(out)) return;

    std::uint64_t limit = body_size;
    // Both actions send the head with the full size but only cut_after bytes: size 1000, cut_after
    // 400 sends Content-Length 1000 and 400 bytes, then resets or hangs.
    const bool cut = reply.action == Reply::Action::cut_body || reply.action == Reply::Action::hang_body;
    if (cut) limit = std::min(limit, reply.cut_after);
    // HEAD gets the head with the full length and no body.
    if (req.method != "HEAD") {
      std::vector<char> chunk(reply.generated_body ? 256 * 1024 : 0);
      std::uint64_t sent = 0;
      while (sent < limit) {
        // Writes before the pause stop exactly at pause_at so this test matches: pause_at 100 of
        // 300 writes 100, waits pause_for, then writes 200.
        if (reply.pause_at && sent == *reply.pause_at) {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, reply.pause_for, [this] { return stopping_; })) return;
        }
        std::uint64_t stop_at = limit;
        if (reply.pause_at && sent < *reply.pause_at) stop_at = std::min(stop_at, *reply.pause_at);
        std::size_t n = static_cast<std::size_t>(stop_at - sent);
        const char* data = nullptr;
        if (reply.generated_body) {
          // Generated bytes go out in pieces of at most 256 KiB.
          n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), n));
          for (std::size_t i = 0; i < n; ++i) chunk[i] = generated_byte(sent + i);
          data = chunk.data();
        } else {
          data = reply.body.data() + sent;
        }
        if (!conn->write_all(data, n)) return;
        sent += n;
      }
    }
    if (reply.action == Reply::Action::cut_body) {
      conn->reset();
      return;
    }
    if (reply.action == Reply::Action::hang_body) {
      wait_for_stop();
      return;
    }
    // Closes after a length-less body or when the client asked; otherwise the loop reads the next
    // request on the same connection.
    if (close_after) return;
    if (const auto* c = req.header("connection"); c && iequals(*c, "close")) return;
  }
}

}  // namespace zentrova::testing
