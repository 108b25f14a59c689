// The loopback media server on a real socket: the token, the scope and byte ranges.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "host/app.h"
#include "shell/byte_ranges.h"
#include "shell/media_server.h"
#include "support/temp_home.h"
#include "support/loopback.h"

namespace zentrova::shell {
namespace {

namespace fs = std::filesystem;

// Sends the whole text in one call and then reads until the server closes or recv fails, so it
// only returns because the server closes each connection after one answer. A failed connect gives
// an empty string, which fails every starts-with check below.
std::string request(std::uint16_t port, const std::string& text) {
  int fd = zentrova::testing::connect_loopback(port);
  if (fd < 0) return "";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Each test gets a fresh directory holding clips/my clip.mp4 with the ten bytes "0123456789" and
// secret.txt next to clips. Only clips is allowed in the app's asset scope, so secret.txt exists
// but stays out of reach.
class Media : public ::testing::Test {
 protected:
  testing::TempDir dir;
  host::App app = host::App::create(host::App::Options{1, 1});
  std::unique_ptr<MediaServer> server;
  fs::path clip;
  void SetUp() override {
    fs::create_directories(dir.path() / "clips");
    // The space in the file name makes the path depend on whatever encoding url_for applies.
    clip = dir.path() / "clips" / "my clip.mp4";
    std::ofstream(clip) << "0123456789";
    std::ofstream(dir.path() / "secret.txt") << "secret";
    app.asset_scope().allow_directory(dir.path() / "clips", true);
    auto s = MediaServer::start(app);
    // A fatal failure here skips the test body, so no test runs with a null server.
    ASSERT_TRUE(s.ok()) << s.error();
    server = std::move(s).value();
  }
  // The request target of a URL made by the server.
  std::string target(const fs::path& p) { return server->url_for(p.string()).substr(server->origin().size()); }
  // The request target is sent as given, and each extra header must end in CRLF; the trailing CRLF
  // after them closes the head.
  std::string get(const std::string& t, const std::string& extra = "", const std::string& method = "GET") {
    return request(server->port(), method + " " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
  }
};

// rfind(x, 0) == 0 is used throughout as a starts-with test on the status line.
TEST_F(Media, ServesWholeFilesAndRanges) {
  EXPECT_EQ(server->origin(), "http://127.0.0.1:" + std::to_string(server->port()));
  std::string whole = get(target(clip));
  EXPECT_EQ(whole.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(whole.find("Content-Type: video/mp4\r\n"), std::string::npos);
  EXPECT_EQ(whole.substr(whole.size() - 10), "0123456789");
  // Range ends are inclusive: bytes=3-5 covers offsets 3, 4 and 5, which is three bytes "345", and
  // Content-Range gives the total size 10.
  std::string part = get(target(clip), "Range: bytes=3-5\r\n");
  EXPECT_EQ(part.rfind("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-5/10\r\n", 0), 0u);
  EXPECT_EQ(part.substr(part.size() - 3), "345");
  EXPECT_NE(part.find("Content-Length: 3\r\n"), std::string::npos);
  std::string none = get(target(clip), "Range: bytes=10-\r\n");
  EXPECT_EQ(none.rfind("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\n", 0), 0u);
  // A HEAD answer stops right after the blank line that ends the head, with no body bytes.
  std::string head = get(target(clip), "", "HEAD");
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST_F(Media, RefusesWithoutTheTokenOrOutsideTheScope) {
  std::string good = target(clip);
  std::string bad_token = good;
  // Changes the character just after the leading slash, which this test treats as part of the
  // token.
  bad_token[1] = bad_token[1] == 'a' ? 'b' : 'a';
  EXPECT_EQ(get(bad_token).rfind("HTTP/1.1 403", 0), 0u);
  // The bare encoded path carries no token at all and is refused.
  EXPECT_EQ(get("/" + percent_encode_path(clip.string())).rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(get(target(dir.path() / "secret.txt")).rfind("HTTP/1.1 403", 0), 0u);
  // The ".." leads out of clips to secret.txt, and it is refused like any other path outside the
  // scope.
  EXPECT_EQ(get(target(dir.path() / "clips" / ".." / "secret.txt")).rfind("HTTP/1.1 403", 0), 0u);
  // A path inside the scope that does not exist gets 404, which keeps a missing file distinct from
  // a refused one.
  EXPECT_EQ(get(target(dir.path() / "clips" / "missing.mp4")).rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(get(good, "", "POST").rfind("HTTP/1.1 405", 0), 0u);
  EXPECT_EQ(request(server->port(), "garbage\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
}

TEST_F(Media, RefusesAnyOtherOriginOnEveryMethodWithReadableRefusals) {
  struct Row {
    const char* method;
    const char* origin;  // nullptr: no Origin header (a media element)
    const char* status;
  };
  const Row rows[] = {
      {"GET", nullptr, "HTTP/1.1 200"},
      {"GET", "app://localhost", "HTTP/1.1 200"},
      {"HEAD", "app://localhost", "HTTP/1.1 200"},
      {"GET", "http://127.0.0.1:9", "HTTP/1.1 403"},
      {"GET", "null", "HTTP/1.1 403"},
      {"HEAD", "https://evil.example", "HTTP/1.1 403"},
      {"OPTIONS", "https://evil.example", "HTTP/1.1 403"},
      {"POST", "other://localhost", "HTTP/1.1 403"},
      {"POST", "app://localhost", "HTTP/1.1 405"},
  };
  for (const auto& row : rows) {
    std::string extra = row.origin ? std::string("Origin: ") + row.origin + "\r\n" : "";
    std::string answer = get(target(clip), extra, row.method);
    const std::string what = std::string(row.method) + " " + (row.origin ? row.origin : "-");
    EXPECT_EQ(answer.rfind(row.status, 0), 0u) << what << "\n" << answer;
    EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Origin: app://localhost\r\n"), std::string::npos) << what;
  }
}

// Texts match only when both their length and every byte are equal; a prefix or an empty text
// against a non-empty one does not match.
TEST(MediaSecret, ComparesWholeTexts) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "ab"));
  EXPECT_FALSE(same_secret("", "a"));
}

}  // namespace
}  // namespace zentrova::shell
