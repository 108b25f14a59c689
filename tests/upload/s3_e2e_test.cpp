// The whole upload against a real S3-compatible storage server on loopback (s3rver over TLS with
// a certificate made for the test): a multipart upload is created, one presigned PUT URL per
// part goes to "upload_transfer_send", the upload is completed with the answered entity tags and
// the object read back must equal the clip byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <regex>

#include "core/folders.h"
#include "core/fs.h"
#include "net/http_client.h"
#include "net/test_hooks.h"
#include "platform/child_process.h"
#include "support/command_client.h"
#include "support/https_server.h"
#include "support/sigv4.h"
#include "support/temp_home.h"
#include "upload/transfers.h"

namespace zentrova::upload {
namespace {

using namespace std::chrono_literals;

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Presign, MatchesThePublishedExample) {
  testing::S3Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"};
  std::string url = testing::presign_s3(creds, "GET", "https", "examplebucket.s3.amazonaws.com", "/test.txt", {},
                                        "20130524T000000Z", 86400);
  EXPECT_NE(url.find("X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"),
            std::string::npos)
      << url;
}

class StorageServer {
 public:
  // Installs (once) and starts s3rver on a free loopback port, over TLS.
  static std::unique_ptr<StorageServer> start(const fs::path& folder) {
    auto s = std::unique_ptr<StorageServer>(new StorageServer());
    const fs::path dir = testing::source_dir() / "tests/support/s3";
    auto install = platform::run_child({"bash", (dir / "install").string()}, 600s);
    if (!install || install->exit_code != 0) {
      ADD_FAILURE() << "the storage server could not be installed";
      return nullptr;
    }
    auto cert = testing::TestCertificate::make(folder, {"127.0.0.1", "localhost"});
    if (!cert) return nullptr;
    s->ca_file = cert->cert_file.string();
    fs::create_directories(folder / "data");
    s->port = free_port();
    platform::SpawnOptions o;
    o.argv = {"node", (dir / "node_modules/s3rver/bin/s3rver.js").string(), "-d", (folder / "data").string(), "-a",
              "127.0.0.1", "-p", std::to_string(s->port), "--key", cert->key_file.string(), "--cert",
              cert->cert_file.string(), "--configure-bucket", "clips", "--silent"};
    auto child = platform::spawn_child(o);
    if (!child) return nullptr;
    s->child = std::move(child).value();
    // Ready once it answers over TLS.
    net::ScopedTestHooks hooks(net::TestHooks{s->ca_file, {}});
    for (int i = 0; i < 300; ++i) {
      net::Request req;
      req.url = "https://" + s->host() + "/";
      if (net::HttpClient().send(std::move(req))) return s;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the storage server did not start";
    return nullptr;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string presign(const std::string& method, const std::string& key, const std::map<std::string, std::string>& q) const {
    return testing::presign_s3(creds, method, "https", host(), "/clips/" + key, q, testing::amz_date_now(), 3600);
  }

  std::string ca_file;
  std::uint16_t port = 0;
  testing::S3Credentials creds{"S3RVER", "S3RVER", "us-east-1"};
  std::unique_ptr<platform::ChildProcess> child;  // killed and reaped when the server goes
};

std::string xml_value(const std::string& xml, const std::string& tag) {
  std::smatch m;
  if (!std::regex_search(xml, m, std::regex("<" + tag + ">([^<]*)</" + tag + ">"))) return "";
  return m[1];
}

TEST(S3Upload, CompletedObjectEqualsTheClip) {
  testing::TempHome home;
  auto storage = StorageServer::start(home.root());
  ASSERT_NE(storage, nullptr);
  net::ScopedTestHooks hooks(net::TestHooks{storage->ca_file, {}});

  // A clip of 12 MiB and a bit, in three parts (storage wants parts of 5 MiB except the last).
  auto root = clips_root();
  ASSERT_TRUE(root);
  const fs::path clip = *root / "Zentrova_Upload.mp4";
  const std::uint64_t size = 12 * 1024 * 1024 + 12345;
  std::string bytes(size, '\0');
  std::mt19937_64 rng(7);
  for (auto& b : bytes) b = static_cast<char>(rng());
  ASSERT_TRUE(write_file(clip, bytes));

  net::HttpClient client;
  const std::string key = "uploads/Zentrova_Upload.mp4";
  net::Request create;
  create.method = "POST";
  create.url = storage->presign("POST", key, {{"uploads", ""}});
  auto created = client.send(std::move(create));
  ASSERT_TRUE(created) << created.error->text;
  ASSERT_EQ(created.response.head.status, 200) << created.response.body;
  const std::string upload_id = xml_value(created.response.body, "UploadId");
  ASSERT_FALSE(upload_id.empty()) << created.response.body;

  const std::uint64_t part_size = 5 * 1024 * 1024;
  Json parts = Json::array();
  for (std::uint32_t n = 1; (n - 1) * part_size < size; ++n) {
    const std::uint64_t offset = (n - 1) * part_size;
    parts.push_back(Json{{"partNumber", n},
                         {"offset", offset},
                         {"size", std::min(part_size, size - offset)},
                         {"url", storage->presign("PUT", key, {{"partNumber", std::to_string(n)}, {"uploadId", upload_id}})},
                         {"headers", Json::object()}});
  }
  ASSERT_EQ(parts.size(), 3u);

  host::App app = host::App::create();
  register_upload_states(app);
  std::vector<Json> progress;
  std::mutex mu;
  auto listened = app.events().listen(kProgressEvent, [&](const Json& p) {
    std::lock_guard lock(mu);
    progress.push_back(p);
  });
  ASSERT_TRUE(listened);
  ASSERT_EQ(testing::error_of(testing::invoke(app, "upload_transfer_open", Json{{"transferId", "e2e"}})), "");
  auto sent = testing::invoke(app, "upload_transfer_send",
                              Json{{"transferId", "e2e"}, {"path", clip.string()}, {"parts", parts}, {"report", true}}, 300s);
  ASSERT_EQ(testing::error_of(sent), "");
  ASSERT_EQ(sent.json.size(), 3u);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["sentBytes"], size);
    EXPECT_EQ(progress.back()["totalBytes"], size);
  }

  std::string complete_xml = "<CompleteMultipartUpload>";
  for (const auto& p : sent.json) {
    ASSERT_TRUE(p["etag"].is_string());
    complete_xml += "<Part><PartNumber>" + std::to_string(p["partNumber"].get<int>()) + "</PartNumber><ETag>" +
                    p["etag"].get<std::string>() + "</ETag></Part>";
  }
  complete_xml += "</CompleteMultipartUpload>";
  net::Request complete;
  complete.method = "POST";
  complete.url = storage->presign("POST", key, {{"uploadId", upload_id}});
  complete.body = net::BodySource::bytes(complete_xml);
  auto completed = client.send(std::move(complete));
  ASSERT_TRUE(completed) << completed.error->text;
  ASSERT_EQ(completed.response.head.status, 200) << completed.response.body;

  net::Request get;
  get.url = storage->presign("GET", key, {});
  auto got = client.send(std::move(get));
  ASSERT_TRUE(got) << got.error->text;
  ASSERT_EQ(got.response.head.status, 200);
  ASSERT_EQ(got.response.body.size(), bytes.size());
  EXPECT_TRUE(got.response.body == bytes) << "the object differs from the clip";
}

}  // namespace
}  // namespace zentrova::upload
