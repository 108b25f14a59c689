// The HTTP client against the loopback HTTPS test server: refusals before any request, redirects
// and their checks, credentials that stay with their origin, streaming both ways, limits, cancel,
// stalls (and the stall watch every client has), time-outs, the head's time limit across
// redirects, the body gate and the connection cache.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "net/test_hooks.h"
#include "support/https_server.h"

namespace zentrova::net {
namespace {

using testing::HttpsTestServer;
using testing::Reply;
using testing::ServedRequest;
using namespace std::chrono_literals;

// Fixture whose helpers own the loopback server and the trust hook through the returned pointers,
// so each test keeps them in locals for as long as its clients send.
class HttpClientTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
  // void; a failed start is reported and a null pointer comes back to the caller.
  std::unique_ptr<HttpsTestServer> serve(HttpsTestServer::Handler h, HttpsTestServer::Options o = {}) {
    auto s = HttpsTestServer::start(std::move(o), std::move(h));
    EXPECT_NE(s, nullptr);
    return s;
  }
  // Trusts one server's certificate for the clients made inside `body`.
  std::unique_ptr<ScopedTestHooks> trust(const HttpsTestServer& s, std::vector<std::string> connect_to = {}) {
    // Each connect_to entry has the form host:port:address:port, as built in the tests below, and
    // sends a named origin to the loopback server.
    return std::make_unique<ScopedTestHooks>(TestHooks{s.ca_file(), std::move(connect_to)});
  }
};

// Checks the parsed head, the received body and that the request's target and custom header reach
// the server unchanged.
TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBodyAndSendsHeaders) {
  auto server = serve([](const ServedRequest&) {
    Reply r = Reply::ok("hello");
    r.headers.emplace_back("ETag", "\"abc\"");
    return r;
  });
  auto hooks = trust(*server);
  HttpClient client;
  Request req;
  req.url = server->url("/a?b=1");
  // A tab inside a value is accepted and arrives as sent, unlike the CR, LF, NUL and DEL refused
  // in the next test.
  req.headers.push_back({"X-Trace", "one\ttwo"});
  auto out = client.send(std::move(req));
  ASSERT_TRUE(out) << out.error->text;
  EXPECT_EQ(out.response.head.status, 200);
  EXPECT_EQ(out.response.head.reason, "OK");
  // Header lookup ignores case: "etag" here and "ETAG" below both find the server's "ETag".
  ASSERT_NE(out.response.head.header("etag"), nullptr);
  EXPECT_EQ(*out.response.head.header("ETAG"), "\"abc\"");
  // Five, the length of "hello".
  EXPECT_EQ(out.response.head.content_length, 5u);
  EXPECT_EQ(out.response.body, "hello");
  // No on_head callback was given, so the body is read.
  EXPECT_TRUE(out.response.body_read);
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The target keeps its query string exactly as it was in the URL.
  EXPECT_EQ(seen[0].target, "/a?b=1");
  ASSERT_NE(seen[0].header("x-trace"), nullptr);
  EXPECT_EQ(*seen[0].header("x-trace"), "one\ttwo");
}

// Every case must fail without a request reaching either server, which the two counts at the end
// check.
TEST_F(HttpClientTest, RefusalsHappenBeforeAnyRequest) {
  auto tls = serve([](const ServedRequest&) { return Reply::ok(); });
  HttpsTestServer::Options plain_opts;
  plain_opts.tls = false;
  auto plain = serve([](const ServedRequest&) { return Reply::ok(); }, plain_opts);
  // Only the TLS server is trusted; the plain one is refused by its scheme before trust matters.
  auto hooks = trust(*tls);

  struct Case {
    std::string name;
    std::string url;
    HeaderList headers;
    HttpErrorKind kind;
  };
  // The NUL case builds its value with an explicit length of 3, since a literal would end the
  // string at the NUL. The plain http URL points at a live server, so its refusal comes from the
  // default options and not from a failed connection.
  const std::vector<Case> cases = {
      {"CR LF in a value", tls->url("/"), {{"X-A", "a\r\nInjected: 1"}}, HttpErrorKind::invalid_header},
      {"LF in a value", tls->url("/"), {{"X-A", "a\nb"}}, HttpErrorKind::invalid_header},
      {"CR in a value", tls->url("/"), {{"X-A", "a\rb"}}, HttpErrorKind::invalid_header},
      {"NUL in a value", tls->url("/"), {{"X-A", std::string("a\0b", 3)}}, HttpErrorKind::invalid_header},
      {"DEL in a value", tls->url("/"), {{"X-A", "a\x7f"}}, HttpErrorKind::invalid_header},
      {"space in a name", tls->url("/"), {{"X A", "1"}}, HttpErrorKind::invalid_header},
      {"colon in a name", tls->url("/"), {{"X:A", "1"}}, HttpErrorKind::invalid_header},
      {"empty name", tls->url("/"), {{"", "1"}}, HttpErrorKind::invalid_header},
      {"plain http", plain->url("/"), {}, HttpErrorKind::scheme_refused},
      {"ftp", "ftp://127.0.0.1/x", {}, HttpErrorKind::scheme_refused},
      {"not a URL", "::nothing", {}, HttpErrorKind::invalid_url},
      {"space in the URL", tls->url("/a b"), {}, HttpErrorKind::invalid_url},
  };
  HttpClient client;
  // One client serves every case in turn.
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    req.headers = c.headers;
    auto out = client.send(std::move(req));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error->kind, c.kind) << c.name << ": " << out.error->text;
  }
  // Zero at both servers shows each refusal came before any request was sent.
  EXPECT_EQ(tls->request_count(), 0u);
  EXPECT_EQ(plain->request_count(), 0u);
}

// With https_only turned off, the plain server that the default client refused above answers
// normally.
TEST_F(HttpClientTest, PlainHttpWorksOnlyWhenAllowed) {
  HttpsTestServer::Options o;
  o.tls = false;
  auto plain = serve([](const ServedRequest&) { return Reply::ok("x"); }, o);
  ClientOptions opts;
  opts.https_only = false;
  HttpClient client(opts);
  Request req;
  req.url = plain->url("/");
  auto out = client.send(std::move(req));
  ASSERT_TRUE(out) << out.error->text;
  EXPECT_EQ(out.response.body, "x");
}

TEST_F(HttpClientTest, UntrustedCertificateFails) {
  auto server = serve([](const ServedRequest&) { return Reply::ok(); });
  HttpClient client;  // no hook: the system's store does not know the test certificate
  Request req;
  req.url = server->url("/");
  auto out = client.send(std::move(req));
  ASSERT_FALSE(out);
  // A certificate the client cannot verify is reported as a transport error, not as a kind of its
  // own.
  EXPECT_EQ(out.error->kind, HttpErrorKind::transport);
}

// One client follows relative and absolute redirects; each new target is checked against the
// scheme rule, an optional scope and the redirect limit.
TEST_F(HttpClientTest, RedirectsAreFollowedAndEveryTargetIsChecked) {
  HttpsTestServer::Options plain_opts;
  plain_opts.tls = false;
  auto plain = serve([](const ServedRequest&) { return Reply::ok("plain"); }, plain_opts);
  auto other = serve([](const ServedRequest&) { return Reply::ok("other"); });
  const std::string plain_url = plain->url("/x");
  std::string other_url = other->url("/elsewhere");
  // Relative locations such as "/final" and "/loop" resolve against this server's own origin;
  // "/to-http" and "/to-other" name full URLs of the other two servers.
  auto server = serve([&](const ServedRequest& r) {
    if (r.target == "/hop") return Reply::redirect(302, "/final");
    if (r.target == "/final") return Reply::ok("final");
    if (r.target == "/to-http") return Reply::redirect(301, plain_url);
    if (r.target == "/to-other") return Reply::redirect(307, other_url);
    if (r.target == "/loop") return Reply::redirect(302, "/loop");
    return Reply::status_only(404);
  });
  // Both servers' certificates are trusted through one file.
  auto both = server->folder() / "both.pem";
  {
    // The two PEM files are joined into one, since the hook takes a single CA file.
    std::string a = *read_file(server->ca_file()), b = *read_file(other->ca_file());
    ASSERT_TRUE(write_file(both, a + b));
  }
  ScopedTestHooks hooks(TestHooks{both.string(), {}});

  HttpClient client;
  std::string head_url;
  // The client is a parameter so that temporaries like HttpClient(scoped) can be passed; send is
  // called on a const client. on_head records the URL of the head it is given.
  auto get = [&](const HttpClient& c, const std::string& path) {
    Request req;
    req.url = server->url(path);
    req.on_head = [&](const ResponseHead& h) {
      head_url = h.url;
      return BodyDecision::read;
    };
    return c.send(std::move(req));
  };
  // "/hop" answers 302 to "/final", which answers "final".
  auto ok = get(client, "/hop");
  ASSERT_TRUE(ok) << ok.error->text;
  EXPECT_EQ(ok.response.body, "final");
  // head.url is the URL that answered at the end of the chain, not the one first asked for.
  EXPECT_EQ(ok.response.head.url, server->url("/final"));
  EXPECT_EQ(head_url, server->url("/final"));  // the head handed over before the body knows it too

  // The default client refuses the https-to-http hop as scheme_refused, and the plain server's
  // count of zero shows it was never contacted.
  auto to_http = get(client, "/to-http");
  ASSERT_FALSE(to_http);
  EXPECT_EQ(to_http.error->kind, HttpErrorKind::scheme_refused);
  EXPECT_EQ(plain->request_count(), 0u);

  ClientOptions scoped;
  const std::uint16_t home_port = server->port();
  scoped.scope = [home_port](const Url& u) { return u.host == "127.0.0.1" && u.port == home_port; };
  auto out_of_scope = get(HttpClient(scoped), "/to-other");
  ASSERT_FALSE(out_of_scope);
  EXPECT_EQ(out_of_scope.error->kind, HttpErrorKind::out_of_scope);
  EXPECT_EQ(other->request_count(), 0u);
  // Without a scope, the same redirect is followed and the other server answers.
  auto in_scope = get(client, "/to-other");
  ASSERT_TRUE(in_scope) << in_scope.error->text;
  EXPECT_EQ(in_scope.response.body, "other");

  // "/loop" redirects to itself; the chain ends with too_many_redirects under the default limit
  // instead of going on for ever.
  auto loop = get(client, "/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error->kind, HttpErrorKind::too_many_redirects);

  // With max_redirects at 0 the redirect is not followed and its 302 answer is returned as a
  // success, not an error.
  ClientOptions none;
  none.max_redirects = 0;
  auto as_is = get(HttpClient(none), "/hop");
  ASSERT_TRUE(as_is);
  EXPECT_EQ(as_is.response.head.status, 302);
}

// Credentials stay with their origin, as browsers keep them: a redirect to another scheme, host
// or port takes "Authorization", "Cookie" and "Proxy-Authorization" away for the rest of the
// exchange; the body goes again only to the same origin; https never falls back to http.
TEST_F(HttpClientTest, CredentialsStayWithTheirOrigin) {
  HttpsTestServer::Options o;
  // The extra names let one server answer as other.test and as localhost, both of which count as
  // origins other than 127.0.0.1.
  o.names = {"localhost", "127.0.0.1", "other.test"};
  // Request bodies are kept so that each case can compare the body of its landing request.
  o.keep_body_bytes = 1024;
  HttpsTestServer::Options plain_opts;
  plain_opts.tls = false;
  auto plain = serve([](const ServedRequest&) { return Reply::ok("plain"); }, plain_opts);
  std::mutex mu;
  // Filled under the lock before any request, and read under the same lock by the handler on the
  // server's side.
  std::map<std::string, std::string> locations;  // target -> where it redirects
  auto server = serve(
      [&](const ServedRequest& r) {
        std::lock_guard lock(mu);
        auto it = locations.find(r.target);
        // Targets not in the map, the "/lN" landings, answer "landed".
        if (it == locations.end()) return Reply::ok("landed");
        // The status comes from the target itself: for "/302/same-origin", atoi reads "302" and
        // stops at the next slash.
        return Reply::redirect(std::atoi(r.target.c_str() + 1), it->second);
      },
      o);
  const std::string port = std::to_string(server->port());
  // other.test, and port 1 of 127.0.0.1, both reach the one server: two other origins.
  auto hooks = trust(*server, {"other.test:" + port + ":127.0.0.1:" + port, "127.0.0.1:1:127.0.0.1:" + port});
  // other_host differs from home in the host, other_port in the port and other_name only in the
  // name used for the same server.
  const std::string home = "https://127.0.0.1:" + port, other_host = "https://other.test:" + port,
                    other_port = "https://127.0.0.1:1", other_name = "https://localhost:" + port;
  // X-Trace is the control: it carries no credential and must survive every hop.
  const HeaderList secrets = {{"Authorization", "Bearer SECRET-A"}, {"Cookie", "session=SECRET-C"},
                              {"Proxy-Authorization", "Basic SECRET-P"}, {"X-Trace", "t1"}};
  // The order of this list fixes the order of `arrived` built below, so each case's list must
  // follow it.
  const std::vector<std::string> all = {"authorization", "cookie", "proxy-authorization", "x-trace"};
  const std::vector<std::string> trace_only = {"x-trace"};
  struct Case {
    std::string name;
    std::string method;
    int status;
    std::string location;                     // of the first answer ("/<status>/<name>")
    std::optional<HttpErrorKind> error;       // the exchange's end, or none
    std::vector<std::string> arrived;         // the headers the landing request carried
    std::string landed_method;
    std::string landed_body;
  };
  // "away-and-back" leaves for other.test and then returns home through "/302/back"; the
  // credentials stay gone on its return. A 307 or 308 with a body to another origin is refused,
  // while the 303 turns the POST into a body-less GET that may go on without credentials.
  const std::vector<Case> cases = {
      {"same-origin", "GET", 302, home + "/l1", std::nullopt, all, "GET", ""},
      {"other-host", "GET", 302, other_host + "/l2", std::nullopt, trace_only, "GET", ""},
      {"other-port", "GET", 301, other_port + "/l3", std::nullopt, trace_only, "GET", ""},
      {"other-name", "GET", 308, other_name + "/l4", std::nullopt, trace_only, "GET", ""},
      {"away-and-back", "GET", 302, other_host + "/302/back", std::nullopt, trace_only, "GET", ""},
      {"put-same-origin", "PUT", 307, home + "/l6", std::nullopt, all, "PUT", "payload"},
      {"put-other-origin", "PUT", 307, other_host + "/l7", HttpErrorKind::redirect_refused, {}, "", ""},
      {"post-308-other-origin", "POST", 308, other_host + "/l8", HttpErrorKind::redirect_refused, {}, "", ""},
      {"post-303-other-origin", "POST", 303, other_host + "/l9", std::nullopt, trace_only, "GET", ""},
      {"https-to-http", "GET", 302, plain->url("/l10"), HttpErrorKind::scheme_refused, {}, "", ""},
  };
  {
    std::lock_guard lock(mu);
    // Keys take the form "/<status>/<name>", for example "/307/put-same-origin", the same path
    // each request is sent to.
    for (const auto& c : cases) locations["/" + std::to_string(c.status) + "/" + c.name] = c.location;
    // The second hop of "away-and-back", pointing back to the home origin.
    locations["/302/back"] = home + "/l5";
  }
  ClientOptions opts;
  opts.https_only = false;  // as the page's fetch: the https-to-http refusal is the client's own
  const HttpClient client(opts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.url = home + "/" + std::to_string(c.status) + "/" + c.name;
    req.headers = secrets;
    // Only non-GET cases send a body with Content-Type; a landing that became GET must carry
    // neither, as checked below.
    if (c.method != "GET") {
      req.body = BodySource::bytes("payload");
      req.headers.push_back({"Content-Type", "text/plain"});
    }
    // Requests are recorded in order, so seen[before] is this case's first request.
    const auto before = server->request_count();
    auto out = client.send(std::move(req));
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error->kind, *c.error) << out.error->text;
      // Exactly one request: the redirect answer arrived and the next hop was refused before it
      // was sent.
      EXPECT_EQ(server->request_count(), before + 1);  // the redirect was not followed
      continue;
    }
    ASSERT_TRUE(out) << out.error->text;
    EXPECT_EQ(out.response.body, "landed");
    const auto seen = server->requests();
    // The last request the server recorded is the one the redirect chain landed on.
    const ServedRequest& landed = seen.back();
    EXPECT_EQ(landed.method, c.landed_method);
    EXPECT_EQ(landed.body, c.landed_body);
    std::vector<std::string> arrived;
    for (const auto& name : all) {
      if (landed.header(name)) arrived.push_back(name);
    }
    EXPECT_EQ(arrived, c.arrived);
    if (c.landed_method == "GET") EXPECT_EQ(landed.header("content-type"), nullptr);
    // The first hop had them all.
    EXPECT_NE(seen[before].header("authorization"), nullptr);
  }
  // The https-to-http case never reached the plain server, even though this client allows plain
  // http.
  EXPECT_EQ(plain->request_count(), 0u);
}

TEST_F(HttpClientTest, RequestBodyIsStreamedInPiecesOfAtMost256KiB) {
  HttpsTestServer::Options o;
  // Room for the whole 3 MiB + 17 body, which the server stores for the byte checks below.
  o.keep_body_bytes = 4 << 20;
  auto server = serve([](const ServedRequest&) { return Reply::ok(); }, o);
  auto hooks = trust(*server);
  // 3 MiB + 17 is 3145745 bytes, not a whole number of 256 KiB pieces, so the last read is a
  // partial one.
  const std::uint64_t size = 3 * 1024 * 1024 + 17;
  std::uint64_t pos = 0;
  std::size_t biggest = 0;
  BodySource body;
  body.size = size;
  // `max` is the room the client offers; the largest offer is recorded, and each byte is generated
  // from its absolute offset so that the server side can check any sample.
  body.read = [&](char* buf, std::size_t max) -> Result<std::size_t> {
    biggest = std::max(biggest, max);
    // Never yields more than the declared size; once pos reaches size each read returns 0.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size - pos));
    for (std::size_t i = 0; i < n; ++i) buf[i] = testing::generated_byte(pos + i);
    pos += n;
    return n;
  };
  Request req;
  req.method = "PUT";
  req.url = server->url("/part");
  req.body = body;
  auto out = HttpClient().send(std::move(req));
  ASSERT_TRUE(out) << out.error->text;
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  ASSERT_NE(seen[0].header("content-length"), nullptr);
  EXPECT_EQ(*seen[0].header("content-length"), std::to_string(size));
  // No Expect header: the body follows the head without waiting for a 100-continue answer.
  EXPECT_EQ(seen[0].header("expect"), nullptr);
  ASSERT_EQ(seen[0].body.size(), size);
  // Samples every 4099th byte, 768 checks over the 3145745 bytes, instead of comparing the whole
  // body.
  for (std::uint64_t i = 0; i < size; i += 4099) ASSERT_EQ(seen[0].body[i], testing::generated_byte(i)) << i;
  // 262144 bytes is the largest buffer the client may offer the source.
  EXPECT_LE(biggest, 256u * 1024u);

  BodySource failing;
  failing.size = 10;
  // Fails on its first read; the error's text must come back unchanged with the kind body_source.
  failing.read = [](char*, std::size_t) -> Result<std::size_t> { return error("disk gone"); };
  Request bad;
  bad.method = "PUT";
  bad.url = server->url("/part");
  bad.body = failing;
  auto broken = HttpClient().send(std::move(bad));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error->kind, HttpErrorKind::body_source);
  EXPECT_EQ(broken.error->text, "disk gone");
}

TEST_F(HttpClientTest, BodyLimitWithAndWithoutContentLength) {
  auto server = serve([](const ServedRequest& r) {
    Reply reply;
    // Targets containing "over" get 1001 bytes, one past the 1000-byte limit; the others get
    // exactly 1000.
    reply.generated_body = 1000 + (r.target.find("over") != std::string::npos ? 1 : 0);
    // The "nolength" targets send no Content-Length, so the limit can only be enforced while the
    // body is read.
    reply.content_length = r.target.find("nolength") == std::string::npos;
    return reply;
  });
  auto hooks = trust(*server);
  ClientOptions o;
  o.max_body_bytes = 1000;
  HttpClient client(o);
  struct Case {
    std::string path;
    bool ok;
  };
  for (const Case& c : {Case{"/exact", true}, Case{"/over", false}, Case{"/exact-nolength", true},
                        Case{"/over-nolength", false}}) {
    std::uint64_t delivered = 0;
    Request req;
    req.url = server->url(c.path);
    req.on_body = [&](const char*, std::size_t n) -> Status {
      delivered += n;
      return {};
    };
    auto out = client.send(std::move(req));
    EXPECT_EQ(static_cast<bool>(out), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(delivered, 1000u) << c.path;
    } else {
      EXPECT_EQ(out.error->kind, HttpErrorKind::too_large) << c.path;
      // With a Content-Length the refusal can come from the head alone, so delivered may be zero;
      // in every case no more than the limit reaches on_body.
      EXPECT_LE(delivered, 1000u) << c.path;
    }
  }
}

TEST_F(HttpClientTest, OnHeadMayStopBeforeTheBody) {
  auto server = serve([](const ServedRequest&) {
    Reply r = Reply::status_only(404);
    // A 5 MiB body follows the 404, which the client must leave unread.
    r.generated_body = 5 << 20;
    return r;
  });
  auto hooks = trust(*server);
  bool body_seen = false;
  long status = 0;
  Request req;
  req.url = server->url("/");
  req.on_head = [&](const ResponseHead& h) {
    status = h.status;
    // Stopping ends the exchange as a success with body_read false, and on_body is never called.
    return BodyDecision::stop;
  };
  req.on_body = [&](const char*, std::size_t) -> Status {
    body_seen = true;
    return {};
  };
  auto out = HttpClient().send(std::move(req));
  // A 404 is not an error: the exchange itself succeeded.
  ASSERT_TRUE(out) << out.error->text;
  EXPECT_EQ(status, 404);
  EXPECT_EQ(out.response.head.status, 404);
  EXPECT_FALSE(out.response.body_read);
  EXPECT_FALSE(body_seen);
}

TEST_F(HttpClientTest, SinkFailureAndResetConnectionAreErrors) {
  auto server = serve([](const ServedRequest& r) {
    Reply reply;
    reply.generated_body = 1 << 20;
    // "/reset" gets the reset action and "/cut" ends its body after 1000 of its 1 MiB; both must
    // come back as transport errors.
    if (r.target == "/reset") reply.action = Reply::Action::reset;
    if (r.target == "/cut") {
      reply.action = Reply::Action::cut_body;
      reply.cut_after = 1000;
    }
    return reply;
  });
  auto hooks = trust(*server);
  // The same client sends again after the sink failure.
  HttpClient client;
  Request sink;
  sink.url = server->url("/");
  // A sink that refuses its first piece ends the exchange as body_sink, carrying the sink's own
  // text.
  sink.on_body = [](const char*, std::size_t) -> Status { return error("disk full"); };
  auto refused = client.send(std::move(sink));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error->kind, HttpErrorKind::body_sink);
  EXPECT_EQ(refused.error->text, "disk full");
  for (std::string path : {"/reset", "/cut"}) {
    Request req;
    req.url = server->url(path);
    auto out = client.send(std::move(req));
    ASSERT_FALSE(out) << path;
    EXPECT_EQ(out.error->kind, HttpErrorKind::transport) << path;
  }
}

TEST_F(HttpClientTest, CancelEndsARequestInFlightAtOnce) {
  auto server = serve([](const ServedRequest&) {
    Reply r;
    // This action keeps the request waiting, so only the cancel can end it within the three
    // seconds allowed below.
    r.action = Reply::Action::stall_after_body;
    return r;
  });
  auto hooks = trust(*server);
  CancelToken token;
  std::thread canceller([&] {
    // Waits until the server has the request and then another 50 ms, so the cancel hits a request
    // in flight rather than one not yet sent.
    server->wait_for_requests(1, 10s);
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  Request req;
  req.url = server->url("/");
  req.cancel = token;
  auto started = std::chrono::steady_clock::now();
  auto out = HttpClient().send(std::move(req));
  auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error->kind, HttpErrorKind::cancelled);
  EXPECT_LT(took, 3s);

  // A token set before the request: nothing is sent.
  Request again;
  again.url = server->url("/");
  // The token is already cancelled from the first half.
  again.cancel = token;
  auto none = HttpClient().send(std::move(again));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error->kind, HttpErrorKind::cancelled);
  // Still one: the second request never reached the server.
  EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(HttpClientTest, ProgressCallbackSeesBytesAndCanStop) {
  auto server = serve([](const ServedRequest&) {
    Reply r;
    r.generated_body = 8 << 20;
    return r;
  });
  auto hooks = trust(*server);
  std::uint64_t last = 0;
  Request req;
  req.url = server->url("/");
  // The sink discards the bytes; only the progress counts matter here.
  req.on_body = [](const char*, std::size_t) -> Status { return {}; };
  req.on_progress = [&](const Progress& p) {
    EXPECT_GE(p.received, last);
    last = p.received;
    // Progress never goes down, and returning false once 1 MiB has arrived ends the request as
    // cancelled.
    return p.received < (1 << 20);
  };
  auto out = HttpClient().send(std::move(req));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error->kind, HttpErrorKind::cancelled);
  // It stopped somewhere between 1 MiB and the full 8 MiB.
  EXPECT_GE(last, 1u << 20);
  EXPECT_LT(last, 8u << 20);
}

TEST_F(HttpClientTest, StallAndTimeOut) {
  auto server = serve([](const ServedRequest& r) {
    Reply reply;
    if (r.target == "/stall") reply.action = Reply::Action::stall_after_body;
    if (r.target == "/hang") {
      reply.action = Reply::Action::hang_body;
      reply.generated_body = 1 << 20;
      reply.cut_after = 1000;
    }
    return reply;
  });
  auto hooks = trust(*server);
  ClientOptions stall;
  // No progress for 300 ms, checked every 50 ms, counts as a stall.
  stall.stall.limit = 300ms;
  stall.stall.check_every = 50ms;
  for (std::string path : {"/stall", "/hang"}) {
    Request req;
    req.url = server->url(path);
    // Both paths send a 100000-byte PUT body, so the watch covers the exchange with an upload
    // under way.
    req.body = BodySource::bytes(std::string(100000, 'x'));
    req.method = "PUT";
    auto started = std::chrono::steady_clock::now();
    auto out = HttpClient(stall).send(std::move(req));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(out) << path;
    EXPECT_EQ(out.error->kind, HttpErrorKind::stalled) << path;
    // No sooner than the limit, and well before three seconds.
    EXPECT_GE(took, 300ms) << path;
    EXPECT_LT(took, 3s) << path;
  }
  ClientOptions timeout;
  // This client names no stall watch, so it gets the 30-second default, and the 200 ms total time
  // limit ends the exchange first as timed_out.
  timeout.timeout = 200ms;
  Request req;
  req.url = server->url("/stall");
  auto started = std::chrono::steady_clock::now();
  auto out = HttpClient(timeout).send(std::move(req));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error->kind, HttpErrorKind::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

// A client whose options name no stall watch gets the default one (the test hooks shorten it
// here), so no exchange waits on a silent server for ever; one that names its own keeps it.
TEST_F(HttpClientTest, EveryExchangeHasAStallWatch) {
  // The default watch allows 30 s without progress, and a client built with no options gets it.
  EXPECT_EQ(default_stall().limit, std::chrono::seconds(30));
  EXPECT_EQ(HttpClient().options().stall.limit, default_stall().limit);
  auto server = serve([](const ServedRequest& r) {
    Reply reply;
    // "/before" stalls before the body and every other target after it, so both sides of the body
    // are covered.
    reply.action = r.target == "/before" ? Reply::Action::stall_before_body : Reply::Action::stall_after_body;
    return reply;
  });
  TestHooks hooks{server->ca_file(), {}};
  // The hooks shorten the default watch to 300 ms, checked every 50 ms, for clients that name
  // none.
  hooks.stall_limit = 300ms;
  hooks.stall_check_every = 50ms;
  ScopedTestHooks scoped(hooks);
  ClientOptions named;
  named.stall.limit = 45s;
  // A client that names its own limit keeps its 45 s even while the hooks are set.
  EXPECT_EQ(HttpClient(named).options().stall.limit, 45s);
  ClientOptions plain;
  plain.timeout = 60s;  // only so that a client without a stall watch fails here instead of hanging
  for (std::string path : {"/before", "/after"}) {
    Request req;
    req.url = server->url(path);
    req.method = "PUT";
    req.body = BodySource::bytes("x");
    auto out = HttpClient(plain).send(std::move(req));
    ASSERT_FALSE(out) << path;
    EXPECT_EQ(out.error->kind, HttpErrorKind::stalled) << path << ": " << out.error->text;
  }
}

// The head must come within `head_timeout`, however many redirects lead to it: a chain whose
// every hop answers well inside the stall limit still ends. The time spent handing a request
// body over does not count, so a slow upload is not cut short.
TEST_F(HttpClientTest, TheHeadMustComeInTimeWhateverTheRedirects) {
  auto server = serve([](const ServedRequest& r) {
    if (r.target == "/slow-loop") {
      Reply reply = Reply::redirect(302, "/slow-loop");
      // Each hop answers after 300 ms, far inside the default stall limit, so only head_timeout
      // can end the loop.
      reply.delay = 300ms;
      return reply;
    }
    return Reply::ok("answered");
  });
  auto hooks = trust(*server);
  // A body handed over in 20 pieces, 100 ms apart: two seconds against a one-second limit.
  auto slow_body = [] {
    BodySource b;
    b.size = 20 * 1000;
    // Shared so that every copy of the BodySource counts down the same 20 pieces; after the last
    // one the source returns 0 to end the body.
    auto left = std::make_shared<int>(20);
    b.read = [left](char* buffer, std::size_t max) -> Result<std::size_t> {
      if (*left == 0) return std::size_t{0};
      std::this_thread::sleep_for(100ms);
      --*left;
      const std::size_t n = std::min<std::size_t>(max, 1000);
      std::memset(buffer, 'x', n);
      return n;
    };
    return b;
  };
  struct Case {
    std::string name;
    std::string path;
    bool slow_upload;
    std::optional<HttpErrorKind> error;  // none: answered
  };
  const Case cases[] = {
      {"a chain of slow redirects", "/slow-loop", false, HttpErrorKind::timed_out},
      {"a slow upload", "/upload", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server->request_count();
    ClientOptions o;
    o.max_redirects = 20;
    // At 300 ms a hop, about four hops fit in one second; the twenty redirects allowed would take
    // six.
    o.head_timeout = 1s;
    Request req;
    req.url = server->url(c.path);
    if (c.slow_upload) {
      req.method = "PUT";
      req.body = slow_body();
    }
    auto out = HttpClient(o).send(std::move(req));
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error->kind, *c.error) << out.error->text;
      // The text tells this limit apart from other timed_out cases.
      EXPECT_EQ(out.error->text, "no answer in time");
      // Cut well before the twenty redirects it was allowed.
      EXPECT_LT(server->request_count() - before, 15u);
    } else {
      ASSERT_TRUE(out) << out.error->text;
      EXPECT_EQ(out.response.body, "answered");
      // All 20 × 1000 bytes arrived, though handing them over took about two seconds against the
      // one-second head_timeout.
      EXPECT_EQ(server->requests().back().body_bytes, 20u * 1000u);
    }
  }
}

// A shut body gate holds the body back: no piece is handed over while it is shut, the body goes
// on intact once it opens, and one that stays shut is ended by the stall watch.
TEST_F(HttpClientTest, AShutBodyGateHoldsTheBodyBackUnderTheStallWatch) {
  const std::uint64_t size = 8u << 20;
  auto server = serve([&](const ServedRequest&) {
    Reply r;
    r.generated_body = size;
    return r;
  });
  auto hooks = trust(*server);
  // The first round opens the gate again; the second leaves it shut until the stall watch ends the
  // exchange.
  for (const bool reopened : {true, false}) {
    SCOPED_TRACE(reopened ? "opened again" : "left shut");
    ClientOptions o;
    o.stall.limit = 300ms;
    o.stall.check_every = 50ms;
    BodyGate gate;
    std::string body;
    int pieces_while_shut = 0;
    std::promise<void> shut;
    bool shut_once = false;
    Request req;
    req.url = server->url("/big");
    req.gate = gate;
    req.on_body = [&](const char* data, std::size_t n) -> Status {
      // The gate is shut inside this callback, so any later piece counted here means a piece was
      // handed over while it was shut.
      if (!gate.is_open()) ++pieces_while_shut;
      body.append(data, n);
      // Shuts once after the first 1 MiB and wakes the reader thread.
      if (!shut_once && body.size() >= (1u << 20)) {
        shut_once = true;
        gate.shut();
        shut.set_value();
      }
      return {};
    };
    // The reader comes back a while later (or never).
    std::thread reader([&, reopened, done = shut.get_future()]() mutable {
      if (done.wait_for(20s) != std::future_status::ready || !reopened) return;
      // Shut for 200 ms, under the 300 ms stall limit, so a gate that opens in time does not count
      // as a stall.
      std::this_thread::sleep_for(200ms);
      gate.open();
    });
    auto out = HttpClient(o).send(std::move(req));
    // Joined after send returns; in the "left shut" round the reader has already returned.
    reader.join();
    EXPECT_EQ(pieces_while_shut, 0);
    if (reopened) {
      ASSERT_TRUE(out) << out.error->text;
      EXPECT_EQ(body.size(), size);
      // Compared with == inside EXPECT_TRUE, so a mismatch reports no two 8 MiB strings.
      EXPECT_TRUE(body == testing::generated_bytes(size));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error->kind, HttpErrorKind::stalled) << out.error->text;
      // The stall ended the exchange with only part of the body delivered.
      EXPECT_LT(body.size(), size);
    }
  }
}

// The connection cache shares TLS sessions, not connections (libcurl supports no sharing of
// connections between threads at once): each request makes a connection of its own, a later one
// resumes the cached TLS session, and requests from several threads at once all go through.
TEST_F(HttpClientTest, TlsSessionsAreSharedNotConnections) {
  auto server = serve([](const ServedRequest&) { return Reply::ok("x"); });
  auto hooks = trust(*server);
  // One cache shared by every client that get() builds.
  auto cache = std::make_shared<ConnectionCache>();
  ClientOptions o;
  o.cache = cache;
  auto get = [&](const std::string& path) {
    Request req;
    req.url = server->url(path);
    return HttpClient(o).send(std::move(req));  // a new client each time, one cache
  };
  // Three requests one after the other, so each can resume the session of the one before.
  for (int i = 0; i < 3; ++i) {
    auto out = get("/" + std::to_string(i));
    ASSERT_TRUE(out) << out.error->text;
  }
  // Then four threads send three requests each at the same time, twelve in all, each of which must
  // be answered.
  constexpr int kThreads = 4, kEach = 3;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (get("/t" + std::to_string(t) + "/" + std::to_string(i))) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  const auto seen = server->requests();
  // Fifteen requests: the three in sequence and the twelve from the threads.
  ASSERT_EQ(seen.size(), 3u + kThreads * kEach);
  // As many connections as requests: none was used again for a later request.
  EXPECT_EQ(server->connection_count(), seen.size());
  // One after the other, each resumes the session of the one before. (At once, a connection
  // may find the session taken out of the cache while another replaces it with a newer one.)
  EXPECT_FALSE(seen[0].tls_resumed);
  EXPECT_TRUE(seen[1].tls_resumed);
  EXPECT_TRUE(seen[2].tls_resumed);

  // Another cache holds sessions of its own.
  ClientOptions other;
  // A new cache has no session to offer, so the first connection through it is a full handshake.
  other.cache = std::make_shared<ConnectionCache>();
  Request req;
  req.url = server->url("/other");
  ASSERT_TRUE(HttpClient(other).send(std::move(req)));
  EXPECT_FALSE(server->requests().back().tls_resumed);
}

TEST_F(HttpClientTest, ConnectToHookPointsAHostNameAtLoopback) {
  HttpsTestServer::Options o;
  o.names = {"storage.example.test"};
  auto server = serve([](const ServedRequest& r) { return Reply::ok(*r.header("host")); }, o);
  const std::string port = std::to_string(server->port());
  auto hooks = trust(*server, {"storage.example.test:" + port + ":127.0.0.1:" + port});
  Request req;
  req.url = "https://storage.example.test:" + port + "/object";
  auto out = HttpClient().send(std::move(req));
  ASSERT_TRUE(out) << out.error->text;
  // Host carries the port because it is not 443.
  EXPECT_EQ(out.response.body, "storage.example.test:" + port);
}

TEST(HttpText, ReasonPhrasesAndUrls) {
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  // A code with no known phrase gives this placeholder instead of an empty string.
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
  // Scheme and host are lowered, https gets port 443 when none is given, and the path keeps its
  // query string.
  auto u = parse_url("HTTPS://Example.COM/a/b?c=d");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->path, "/a/b?c=d");
  // Everything before "@" is user information, so the host is elsewhere.example and not localhost
  // at port 1.
  auto tricky = parse_url("http://localhost:1@elsewhere.example/");
  ASSERT_TRUE(tricky);
  EXPECT_EQ(tricky->host, "elsewhere.example");
  // The brackets are taken off an IPv6 host, and the port after them is still read.
  auto v6 = parse_url("https://[::1]:8443/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8443);
}

}  // namespace
}  // namespace zentrova::net
