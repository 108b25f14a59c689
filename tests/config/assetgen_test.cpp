// Runs the generator program over a temporary front-end folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "assetgen/table_builder.h"
#include "core/fs.h"
#include "support/temp_home.h"
#include "test_tables.h"

namespace zentrova::assetgen {
namespace {

// Runs the generator binary at `ZENTROVA_ASSETGEN` in a child process with the given arguments. It
// returns the child's exit code, or -1 if fork or wait fails or the child is ended by a signal.
int run_generator(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string program = ZENTROVA_ASSETGEN;
    argv.push_back(program.data());
    // The arguments are copied because execv takes non-const char pointers. The copy lives until
    // execv replaces the child.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv fails. _exit ends the child immediately with 127.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Generator, WritesTheTableOfAFolder) {
  zentrova::testing::TempDir dir;
  const auto web = dir.path() / "web";
  const std::string big = config::testing::mixed_bytes(3 * 1024 * 1024, 11);
  ASSERT_TRUE(ensure_dir(web / "assets").ok());
  ASSERT_TRUE(write_file(web / "index.html", "<div id=\"root\"></div><script>boot()</script>").ok());
  ASSERT_TRUE(write_file(web / "assets" / "index-AbCd1234.js", "console.log('hi')").ok());
  ASSERT_TRUE(write_file(web / "assets" / "big.wasm", big).ok());
  ASSERT_TRUE(write_file(web / "we\"ird?name.txt", "x").ok());
  const auto out = dir.path() / "gen" / "embedded_assets.cpp";

  ASSERT_EQ(run_generator({web.string(), out.string(), "--quality", "3"}), 0);
  auto text = read_file(out);
  ASSERT_TRUE(text.ok());
  const std::string& t = text.value();
  EXPECT_NE(t.find("AssetMap embedded_asset_map()"), std::string::npos);
  // The generated code stores each path with its byte length: "/assets/index-AbCd1234.js" is 8 +
  // 17 = 25.
  EXPECT_NE(t.find("std::string_view{\"/assets/index-AbCd1234.js\", 25}"), std::string::npos);
  // The quote and question mark are written as octal escapes. The length 16 counts the bytes of
  // the unescaped name.
  EXPECT_NE(t.find("std::string_view{\"/we\\042ird\\077name.txt\", 16}"), std::string::npos);
  EXPECT_NE(t.find(sha256_source("console.log('hi')")), std::string::npos);   // script hash
  EXPECT_NE(t.find(sha256_source("boot()")), std::string::npos);              // inline script of the page
  // The wasm file is not a script, so its hash must not appear in the output.
  EXPECT_EQ(t.find(sha256_source(big)), std::string::npos);                   // not a script

  // The same input gives the same output, and the file is left alone.
  const auto first_write = std::filesystem::last_write_time(out);
  ASSERT_EQ(run_generator({web.string(), out.string(), "--quality", "3"}), 0);
  EXPECT_EQ(read_file(out).value(), t);
  // An unchanged modification time shows the generator compares before writing and skips identical
  // output.
  EXPECT_EQ(std::filesystem::last_write_time(out), first_write);
}

TEST(Generator, RejectsBadArguments) {
  zentrova::testing::TempDir dir;
  EXPECT_NE(run_generator({(dir.path() / "missing").string(), (dir.path() / "o.cpp").string()}), 0);
  EXPECT_NE(run_generator({dir.path().string()}), 0);
  // A missing input folder, a missing output argument and a quality of 12 are each refused.
  EXPECT_NE(run_generator({dir.path().string(), (dir.path() / "o.cpp").string(), "--quality", "12"}), 0);
  // No rejected run leaves an output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "o.cpp"));
}

}  // namespace
}  // namespace zentrova::assetgen
