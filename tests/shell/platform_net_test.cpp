// The page's HTTP fetch and the updater commands against loopback servers: a streamed body over
// HTTPS, plain http to the loopback names only, scope refusals at the request and at redirects
// (user-info and look-alike hosts among them), credentials that stay with their origin, cancel in
// the middle of a body, fetches that wait their turn without holding threads, a silent server
// that ends a fetch, fetches that cannot hold their slots (endless or slow redirects, a body the
// page never reads), a new page that ends the old page's fetches; an update found,
// downloaded with progress events and installed into a temporary install folder, and a badly
// signed one refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "host/webkit_window.h"
#include "net/test_hooks.h"
#include "shell/facilities/facilities.h"
#include "shell/platform_call.h"
#include "support/https_server.h"
#include "support/minisign_signer.h"
#include "support/tar_bundle.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "update/manifest.h"

namespace zentrova::shell {
namespace {

using namespace std::chrono_literals;
using zentrova::testing::HttpsTestServer;
using zentrova::testing::Reply;
using zentrova::testing::ServedRequest;
using testing::Answered;
using testing::call_platform;

class PlatformNet : public ::testing::Test {
 protected:
  host::App app = host::App::create(host::App::Options{1, 16});
  PlatformContext ctx{app, nullptr, nullptr, "Zentrova", "0.8.0", "com.quillbrook.zentrova",
                      std::make_shared<Facilities>(), {}};
  std::function<Reply(const ServedRequest&)> on_tls = [](const ServedRequest&) { return Reply::ok("tls"); };
  std::function<Reply(const ServedRequest&)> on_plain = [](const ServedRequest&) { return Reply::ok("plain"); };
  std::unique_ptr<HttpsTestServer> tls;
  std::unique_ptr<HttpsTestServer> plain;
  std::unique_ptr<net::ScopedTestHooks> hooks;

  void SetUp() override {
    HttpsTestServer::Options tls_opts;
    tls_opts.names = {"localhost", "127.0.0.1", "other.test"};
    tls = HttpsTestServer::start(tls_opts, [this](const ServedRequest& r) { return on_tls(r); });
    HttpsTestServer::Options o;
    o.tls = false;
    plain = HttpsTestServer::start(o, [this](const ServedRequest& r) { return on_plain(r); });
    ASSERT_TRUE(tls && plain);
    hook({});
  }
  // elsewhere.example reaches the plain server: a refused request would be seen there; other.test
  // reaches the https one as another origin.
  void hook(std::chrono::milliseconds stall_limit, std::chrono::milliseconds head_timeout = {}) {
    hooks.reset();
    const std::string port = std::to_string(plain->port()), tls_port = std::to_string(tls->port());
    net::TestHooks h{tls->ca_file(),
                     {"elsewhere.example:" + port + ":127.0.0.1:" + port,
                      "other.test:" + tls_port + ":127.0.0.1:" + tls_port}};
    h.stall_limit = stall_limit;
    h.stall_check_every = std::min(stall_limit, std::chrono::milliseconds(3000));
    h.head_timeout = head_timeout;
    hooks = std::make_unique<net::ScopedTestHooks>(std::move(h));
  }
  void TearDown() override { ctx.facilities->resources.close_all(); }

  Answered call(const std::string& key, Json args = Json::object()) { return call_platform(ctx, key, std::move(args)); }

  // fetch + fetch_send; the head's JSON, or the failure's text.
  Answered fetch_head(const std::string& url, Json extra = Json::object()) {
    extra["url"] = url;
    auto rid = call("plugin:http|fetch", extra);
    if (!rid.ok()) return rid;
    return call("plugin:http|fetch_send", Json{{"rid", rid.json()}});
  }

  // Reads the body to its end; the pieces' count goes to `pieces`.
  std::string read_all(const Json& rid, int* pieces = nullptr) {
    std::string body;
    for (;;) {
      auto piece = call("plugin:http|fetch_read_body", Json{{"rid", rid}});
      EXPECT_TRUE(piece.ok()) << piece.error();
      if (!piece.ok() || piece.bytes().empty()) return body;
      body += piece.bytes();
      if (pieces) ++*pieces;
    }
  }
};

TEST_F(PlatformNet, AStreamedBodyOverHttpsWithTheRequestsHeadersAndBody) {
  const std::uint64_t size = 5 * 1024 * 1024 + 3;
  on_tls = [&](const ServedRequest& r) {
    Reply reply;
    reply.generated_body = size;
    reply.headers.emplace_back("X-Seen", r.method + " " + r.target + " " +
                                             (r.header("x-token") ? *r.header("x-token") : std::string("-")));
    return reply;
  };
  auto rid = call("plugin:http|fetch", Json{{"method", "POST"},
                                            {"url", tls->url("/stream?q=1")},
                                            {"headers", {{"X-Token", "abc"}, {"Content-Type", "text/plain"}}},
                                            {"body", "hello"}});
  ASSERT_TRUE(rid.ok()) << rid.error();
  auto head = call("plugin:http|fetch_send", Json{{"rid", rid.json()}});
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head.json()["status"], 200);
  EXPECT_EQ(head.json()["statusText"], "OK");
  EXPECT_EQ(head.json()["url"], tls->url("/stream?q=1"));
  EXPECT_EQ(head.json()["rid"], rid.json());
  Json seen;
  for (const auto& h : head.json()["headers"]) {
    if (h[0] == "X-Seen") seen = h[1];
  }
  EXPECT_EQ(seen, "POST /stream?q=1 abc");
  int pieces = 0;
  const std::string body = read_all(rid.json(), &pieces);
  EXPECT_EQ(body.size(), size);
  EXPECT_TRUE(body == zentrova::testing::generated_bytes(size));
  EXPECT_GT(pieces, 1);  // it came in pieces, not whole
  ASSERT_EQ(tls->requests().size(), 1u);
  EXPECT_EQ(tls->requests()[0].body_bytes, 5u);
  // Read to its end, the request is let go.
  EXPECT_FALSE(call("plugin:http|fetch_read_body", Json{{"rid", rid.json()}}).ok());
}

TEST_F(PlatformNet, PlainHttpReachesOnlyTheLoopbackNames) {
  const std::string port = std::to_string(plain->port());
  for (const std::string host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
    SCOPED_TRACE(host);
    auto head = fetch_head("http://" + host + ":" + port + "/x");
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_EQ(read_all(head.json()["rid"]), "plain");
  }
  // User information before a loopback host is only user information.
  auto with_user = fetch_head("http://someone:secret@127.0.0.1:" + port + "/x");
  ASSERT_TRUE(with_user.ok()) << with_user.error();
  EXPECT_EQ(plain->requests().size(), 4u);
}

TEST_F(PlatformNet, UrlsOutsideTheScopeAreRefusedBeforeAnythingIsSent) {
  const std::string port = std::to_string(plain->port());
  const std::string cases[] = {
      "http://elsewhere.example:" + port + "/",
      "http://localhost:" + port + "@elsewhere.example:" + port + "/",
      "http://127.0.0.1:" + port + "@elsewhere.example:" + port + "/",
      "http://127.0.0.1.elsewhere.example:" + port + "/",
      "http://localhost.elsewhere.example:" + port + "/",
      "http://elsewhere.example:" + port + "#@127.0.0.1/",
      "http://[::1]:" + port + "/",
      "ftp://127.0.0.1:" + port + "/",
      "file:///etc/passwd",
      "not a url",
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    auto out = call("plugin:http|fetch", Json{{"url", url}});
    EXPECT_EQ(out.error(), "url not allowed on the configured scope: " + url);
  }
  EXPECT_EQ(plain->request_count(), 0u);
  EXPECT_EQ(tls->request_count(), 0u);
}

TEST_F(PlatformNet, EveryRedirectIsCheckedAgainstTheScope) {
  const std::string port = std::to_string(plain->port());
  const std::string out_of_scope = "url not allowed on the configured scope: ";
  struct Case {
    std::string target;
    std::string refusal;  // how the answer begins; empty: followed
  } cases[] = {
      {"http://elsewhere.example:" + port + "/r", out_of_scope},
      {"http://localhost:" + port + "@elsewhere.example:" + port + "/r", out_of_scope},
      {"ftp://127.0.0.1:" + port + "/r", out_of_scope},
      // In the scope, but https never falls back to plain http.
      {"http://127.0.0.1:" + port + "/r", "a redirect from https to http is not followed"},
      {"/same-server", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    on_tls = [&](const ServedRequest& r) {
      return r.target == "/same-server" ? Reply::ok("tls") : Reply::redirect(302, c.target);
    };
    const auto before = plain->request_count();
    auto head = fetch_head(tls->url("/start"));
    if (c.refusal.empty()) {
      ASSERT_TRUE(head.ok()) << head.error();
      EXPECT_EQ(head.json()["status"], 200);
      // The URL that answered, after the redirect.
      EXPECT_EQ(head.json()["url"], tls->url("/same-server"));
    } else {
      EXPECT_EQ(head.error().rfind(c.refusal, 0), 0u) << head.error();
      EXPECT_EQ(plain->request_count(), before);
    }
  }
  // Plain http may move between the loopback names, and may not leave them through a redirect.
  on_plain = [&](const ServedRequest& r) {
    if (r.target == "/hop-local") return Reply::redirect(302, "http://localhost:" + port + "/x");
    if (r.target == "/hop") return Reply::redirect(307, "http://elsewhere.example:" + port + "/");
    return Reply::ok("plain");
  };
  auto local = fetch_head("http://127.0.0.1:" + port + "/hop-local");
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_EQ(local.json()["url"], "http://localhost:" + port + "/x");
  auto out = fetch_head("http://127.0.0.1:" + port + "/hop", Json{{"maxRedirections", 3}});
  EXPECT_EQ(out.error(), "url not allowed on the configured scope: http://elsewhere.example:" + port + "/");
}

// What a browser does: a redirect to another origin takes the credentials away, and https never
// falls back to plain http (loopback http is in the fetch scope, so the client itself refuses).
TEST_F(PlatformNet, CredentialsStayWithTheirOrigin) {
  const std::string other = "https://other.test:" + std::to_string(tls->port());
  on_tls = [&](const ServedRequest& r) {
    if (r.target == "/start") return Reply::redirect(302, other + "/landed");
    if (r.target == "/to-http") return Reply::redirect(302, plain->url("/landed"));
    return Reply::ok("landed");
  };
  const Json headers = {{"Authorization", "Bearer SECRET-A"}, {"Cookie", "session=SECRET-C"},
                        {"Proxy-Authorization", "Basic SECRET-P"}, {"X-Other", "kept"}};
  auto head = fetch_head(tls->url("/start"), Json{{"headers", headers}});
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head.json()["url"], other + "/landed");
  const auto seen = tls->requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_NE(seen[0].header("authorization"), nullptr);  // the origin the page named had them
  EXPECT_EQ(*seen[1].header("host"), "other.test:" + std::to_string(tls->port()));
  for (const char* name : {"authorization", "cookie", "proxy-authorization"}) {
    EXPECT_EQ(seen[1].header(name), nullptr) << name;
  }
  ASSERT_NE(seen[1].header("x-other"), nullptr);

  auto down = fetch_head(tls->url("/to-http"), Json{{"headers", headers}});
  EXPECT_EQ(down.error(), "a redirect from https to http is not followed");
  EXPECT_EQ(plain->request_count(), 0u);
}

// At most eight exchanges run; later fetches wait their turn, and a fetch_send waiting for a
// head holds no thread: twenty fetches against a server that never answers leave the blocking
// pool (16 threads here) free for other work, and a cancel answers every waiting call.
TEST_F(PlatformNet, FetchesWaitTheirTurnWithoutHoldingThreads) {
  on_tls = [](const ServedRequest&) { return Reply{.action = Reply::Action::stall_before_body}; };
  std::vector<Json> rids;
  std::vector<std::future<host::Answer>> sends;
  for (int i = 0; i < 20; ++i) {
    auto rid = call("plugin:http|fetch", Json{{"url", tls->url("/silent/" + std::to_string(i))}});
    ASSERT_TRUE(rid.ok()) << rid.error();
    rids.push_back(rid.json());
    sends.push_back(testing::start_platform(ctx, "plugin:http|fetch_send", Json{{"rid", rid.json()}}));
  }
  EXPECT_EQ(ctx.facilities->fetches.running(), kMaxFetches);
  EXPECT_EQ(ctx.facilities->fetches.waiting(), 20 - kMaxFetches);
  ASSERT_TRUE(tls->wait_for_requests(kMaxFetches, 20s));
  auto ran = std::make_shared<std::promise<void>>();
  app.tasks().spawn_blocking([ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(tls->request_count(), kMaxFetches);
  for (auto& s : sends) EXPECT_NE(s.wait_for(0s), std::future_status::ready);
  for (const auto& rid : rids) EXPECT_TRUE(call("plugin:http|fetch_cancel", Json{{"rid", rid}}).ok());
  for (auto& s : sends) {
    ASSERT_EQ(s.wait_for(20s), std::future_status::ready);
    auto a = s.get();
    ASSERT_EQ(a.kind, host::Answer::Kind::error);
    EXPECT_EQ(a.json, "Request cancelled");
  }
  EXPECT_TRUE(zentrova::testing::wait_until([&] { return ctx.facilities->fetches.running() == 0; }));
  EXPECT_EQ(ctx.facilities->fetches.waiting(), 0u);
}

// A server that accepts the request and never answers ends the fetch after the client's stall
// limit (shortened here), instead of holding it for as long as it stays silent.
TEST_F(PlatformNet, ASilentServerEndsTheFetch) {
  hook(std::chrono::milliseconds(300));
  on_tls = [](const ServedRequest&) { return Reply{.action = Reply::Action::stall_after_body}; };
  auto head = fetch_head(tls->url("/silent"));
  EXPECT_EQ(head.error(), "nothing moved");
  EXPECT_EQ(tls->request_count(), 1u);
}

// Nothing a server or the page does holds a fetch slot for good. Each case fills every slot with
// fetches that would hold it, and an ordinary fetch made after them is answered: an endless
// redirect (a huge "maxRedirections" counts as 20), a chain of slow redirects (the head's time
// limit, shortened here), and bodies the page never reads (the stall watch, shortened here,
// ends them; what was taken in stays readable).
TEST_F(PlatformNet, NothingHoldsAFetchSlotForGood) {
  struct Case {
    std::string name;
    std::string path;
    Json args;
    std::chrono::milliseconds stall_limit{0};
    std::chrono::milliseconds head_timeout{0};
    std::string held_error;  // what fetch_send answers them; empty: the head
  };
  const Case cases[] = {
      {"an endless redirect", "/loop", Json{{"maxRedirections", 2147483647}}, {}, {}, "too many redirects"},
      {"slow redirects", "/slow-loop", Json{{"maxRedirections", 20}}, {}, std::chrono::milliseconds(1000),
       "no answer in time"},
      // The stall watch also times the connection and the head: long enough that a starved
      // machine still sees every head before it.
      {"a body never read", "/big", Json::object(), std::chrono::milliseconds(2000), {}, ""},
  };
  on_tls = [](const ServedRequest& r) {
    if (r.target == "/loop") return Reply::redirect(302, "/loop");
    if (r.target == "/slow-loop") {
      Reply reply = Reply::redirect(302, "/slow-loop");
      reply.delay = 300ms;
      return reply;
    }
    if (r.target == "/big") {
      Reply reply;
      reply.generated_body = 10 * 1024 * 1024;
      return reply;
    }
    return Reply::ok("ordinary");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hook(c.stall_limit, c.head_timeout);
    std::vector<std::future<host::Answer>> held;
    std::vector<Json> rids;
    for (std::size_t i = 0; i < kMaxFetches; ++i) {
      Json args = c.args;
      args["url"] = tls->url(c.path);
      auto rid = call("plugin:http|fetch", args);
      ASSERT_TRUE(rid.ok()) << rid.error();
      rids.push_back(rid.json());
      held.push_back(testing::start_platform(ctx, "plugin:http|fetch_send", Json{{"rid", rid.json()}}));
    }
    auto ordinary = fetch_head(tls->url("/ordinary"));
    ASSERT_TRUE(ordinary.ok()) << ordinary.error();
    EXPECT_EQ(read_all(ordinary.json()["rid"]), "ordinary");
    for (auto& h : held) {
      ASSERT_EQ(h.wait_for(20s), std::future_status::ready);
      auto a = h.get();
      if (c.held_error.empty()) {
        EXPECT_EQ(a.kind, host::Answer::Kind::json) << a.json.dump();
      } else {
        ASSERT_EQ(a.kind, host::Answer::Kind::error);
        EXPECT_EQ(a.json, c.held_error);
      }
    }
    EXPECT_TRUE(zentrova::testing::wait_until([&] { return ctx.facilities->fetches.running() == 0; }));
    if (c.held_error.empty()) {
      // The page reads at last: what came before the stall, then the stall's failure.
      std::string got;
      std::string failure;
      for (;;) {
        auto piece = call("plugin:http|fetch_read_body", Json{{"rid", rids[0]}});
        if (!piece.ok()) {
          failure = piece.error();
          break;
        }
        ASSERT_FALSE(piece.bytes().empty());
        got += piece.bytes();
      }
      EXPECT_EQ(failure, "nothing moved");
      EXPECT_FALSE(got.empty());
      EXPECT_TRUE(got == zentrova::testing::generated_bytes(got.size()));
    }
    ctx.facilities->resources.close_all();
  }
}

// A new document in the window (a reload, a navigation) ends every fetch of the old page, those
// waiting for a slot among them, and the new page's fetches go as usual; the old page's listeners
// are dropped at the same moment, as start-up wires both.
TEST_F(PlatformNet, ANewPageEndsTheOldPagesFetches) {
  on_tls = [](const ServedRequest& r) {
    if (r.target == "/fresh") return Reply::ok("fresh");
    if (r.target == "/hanging") {
      Reply reply;
      reply.generated_body = 1024 * 1024;
      reply.action = Reply::Action::hang_body;
      reply.cut_after = 1000;
      return reply;
    }
    return Reply{.action = Reply::Action::stall_before_body};
  };
  host::WebViewOptions opts;
  connect_page_events(ctx, opts);
  connect_page_fetches(ctx, opts);
  ASSERT_TRUE(opts.on_page_committed);
  for (const std::string next : {"app://localhost/index.html", "app://localhost/other.html"}) {
    SCOPED_TRACE(next);
    ASSERT_TRUE(call("plugin:event|listen", Json{{"event", "page://old"}}).ok());
    std::vector<std::future<host::Answer>> pending;
    // A body read while nothing more comes...
    auto hanging = fetch_head(tls->url("/hanging"));
    ASSERT_TRUE(hanging.ok()) << hanging.error();
    auto first = call("plugin:http|fetch_read_body", Json{{"rid", hanging.json()["rid"]}});
    ASSERT_TRUE(first.ok()) << first.error();
    pending.push_back(testing::start_platform(ctx, "plugin:http|fetch_read_body", Json{{"rid", hanging.json()["rid"]}}));
    // ...and heads that never come, more than there are slots.
    for (std::size_t i = 0; i < kMaxFetches + 2; ++i) {
      auto rid = call("plugin:http|fetch", Json{{"url", tls->url("/silent/" + std::to_string(i))}});
      ASSERT_TRUE(rid.ok()) << rid.error();
      pending.push_back(testing::start_platform(ctx, "plugin:http|fetch_send", Json{{"rid", rid.json()}}));
    }
    EXPECT_GT(ctx.facilities->fetches.waiting(), 0u);
    opts.on_page_committed(next);
    for (auto& p : pending) {
      ASSERT_EQ(p.wait_for(20s), std::future_status::ready);
      auto a = p.get();
      ASSERT_EQ(a.kind, host::Answer::Kind::error);
      EXPECT_EQ(a.json, "Request cancelled");
    }
    EXPECT_TRUE(ctx.facilities->resources.all<FetchRequest>().empty());
    EXPECT_FALSE(ctx.facilities->listeners.wants("page://old"));
    EXPECT_TRUE(zentrova::testing::wait_until(
        [&] { return ctx.facilities->fetches.running() == 0 && ctx.facilities->fetches.waiting() == 0; }));
    auto fresh = fetch_head(tls->url("/fresh"));
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ(read_all(fresh.json()["rid"]), "fresh");
  }
}

TEST_F(PlatformNet, CancelInTheMiddleOfTheBody) {
  on_tls = [](const ServedRequest&) {
    Reply r;
    r.generated_body = 8 * 1024 * 1024;
    r.action = Reply::Action::hang_body;  // a megabyte, then nothing more
    r.cut_after = 1024 * 1024;
    return r;
  };
  auto rid = call("plugin:http|fetch", Json{{"url", tls->url("/slow")}});
  ASSERT_TRUE(rid.ok());
  ASSERT_TRUE(call("plugin:http|fetch_send", Json{{"rid", rid.json()}}).ok());
  // The first megabyte is read while the rest never comes: the body is streamed.
  std::string got;
  while (got.size() < 1024 * 1024) {
    auto piece = call("plugin:http|fetch_read_body", Json{{"rid", rid.json()}});
    ASSERT_TRUE(piece.ok()) << piece.error();
    got += piece.bytes();
  }
  EXPECT_TRUE(got == zentrova::testing::generated_bytes(1024 * 1024));
  // A read waits for bytes that never come; cancelling ends it.
  std::optional<Answered> pending;
  std::thread reader([&] { pending = call("plugin:http|fetch_read_body", Json{{"rid", rid.json()}}); });
  std::this_thread::sleep_for(200ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("plugin:http|fetch_cancel_body", Json{{"rid", rid.json()}}).ok());
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->error(), "Request cancelled");
  EXPECT_FALSE(call("plugin:http|fetch_read_body", Json{{"rid", rid.json()}}).ok());
}

TEST_F(PlatformNet, CancelBeforeTheAnswer) {
  on_tls = [](const ServedRequest&) {
    Reply r = Reply::ok("late");
    r.delay = 10s;
    return r;
  };
  auto rid = call("plugin:http|fetch", Json{{"url", tls->url("/late")}});
  ASSERT_TRUE(rid.ok());
  std::optional<Answered> head;
  std::thread sender([&] { head = call("plugin:http|fetch_send", Json{{"rid", rid.json()}}); });
  ASSERT_TRUE(tls->wait_for_requests(1, 5s));
  EXPECT_TRUE(call("plugin:http|fetch_cancel", Json{{"rid", rid.json()}}).ok());
  sender.join();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->error(), "Request cancelled");
}

// ---- updater ----------------------------------------------------------------------------------

class PlatformUpdater : public PlatformNet {
 protected:
  zentrova::testing::TempDir root;
  fs::path install = root.path() / "app";
  zentrova::testing::TestSigningKey key = zentrova::testing::TestSigningKey::generate();
  std::string bundle;
  std::string signature;
  std::vector<Json> progress;

  void SetUp() override {
    PlatformNet::SetUp();
    fs::create_directories(install);
    std::ofstream(install / "zentrova-install.json") << R"({"identifier":"com.quillbrook.zentrova","version":"0.8.0"})";
    std::ofstream(install / "zentrova") << "old";
    ::chmod((install / "zentrova").c_str(), 0755);
    using zentrova::testing::TarEntry;
    bundle = zentrova::testing::make_tar_gz(
        {{"zentrova-install.json", R"({"identifier":"com.quillbrook.zentrova","version":"0.9.0"})"},
         {"zentrova", std::string(300 * 1024, 'n'), TarEntry::Kind::file, 0755}});
    signature = key.sign(bundle);
    on_tls = [this](const ServedRequest& r) {
      if (r.target == "/bundle.tar.gz") return Reply::ok(bundle);
      return Reply::ok(Json{{"version", "0.9.0"},
                            {"notes", "New"},
                            {"platforms", {{update::platform_key(), {{"url", tls->url("/bundle.tar.gz")}, {"signature", signature}}}}}}
                           .dump());
    };
    update::UpdaterOptions o;
    o.endpoints = {tls->url("/desktop/latest.json")};
    o.pubkey = key.public_key_base64();
    o.current_version = "0.8.0";
    o.identifier = "com.quillbrook.zentrova";
    o.install_dir = install;
    o.download_dir = root.path() / "downloads";
    ctx.facilities->updater = o;
    auto sub = app.events().listen("updater://progress", [this](const Json& p) { progress.push_back(p); });
    ASSERT_TRUE(sub.ok());
  }
};

TEST_F(PlatformUpdater, FoundDownloadedWithProgressAndInstalled) {
  auto found = call("plugin:updater|check");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found.json()["version"], "0.9.0");
  EXPECT_EQ(found.json()["currentVersion"], "0.8.0");
  EXPECT_EQ(found.json()["body"], "New");
  auto done = call("plugin:updater|download_and_install", Json{{"rid", found.json()["rid"]}});
  ASSERT_TRUE(done.ok()) << done.error();
  std::ifstream in(install / "zentrova");
  std::string program((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(program, std::string(300 * 1024, 'n'));
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front()["event"], "started");
  EXPECT_EQ(progress.front()["contentLength"], bundle.size());
  EXPECT_EQ(progress.back()["event"], "finished");
  EXPECT_EQ(progress.back()["downloaded"], bundle.size());
  EXPECT_TRUE(fs::is_empty(root.path() / "downloads"));
  // The program now in place is the newest: nothing more to find.
  ctx.facilities->updater->current_version = "0.9.0";
  EXPECT_EQ(call("plugin:updater|check").json(), nullptr);
}

TEST_F(PlatformUpdater, ABadSignatureInstallsNothing) {
  signature = key.sign("something else");
  auto found = call("plugin:updater|check");
  ASSERT_TRUE(found.ok()) << found.error();
  const Json rid = found.json()["rid"];
  auto downloaded = call("plugin:updater|download", Json{{"rid", rid}});
  EXPECT_NE(downloaded.error().find("signature"), std::string::npos) << downloaded.error();
  EXPECT_EQ(call("plugin:updater|install", Json{{"rid", rid}}).error(), "the update has not been downloaded");
  std::ifstream in(install / "zentrova");
  std::string program((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(program, "old");
  EXPECT_TRUE(!fs::exists(root.path() / "downloads") || fs::is_empty(root.path() / "downloads"));
}

TEST_F(PlatformUpdater, ADownloadedUpdateIsRemovedWhenClosed) {
  auto found = call("plugin:updater|check");
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(call("plugin:updater|download", Json{{"rid", found.json()["rid"]}}).ok());
  EXPECT_FALSE(fs::is_empty(root.path() / "downloads"));
  EXPECT_TRUE(call("plugin:resources|close", Json{{"rid", found.json()["rid"]}}).ok());
  EXPECT_TRUE(fs::is_empty(root.path() / "downloads"));
}

}  // namespace
}  // namespace zentrova::shell
