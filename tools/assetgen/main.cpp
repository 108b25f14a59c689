// assetgen: builds the embedded front-end table at build time.
//
//   assetgen WEB_DIR OUT_CPP [--quality N]
//
// Compresses every file below WEB_DIR with brotli, computes the script hashes that the page's
// security policy lists, lays the files out in a perfect-hash table and writes OUT_CPP, which
// defines zentrova::config::embedded_asset_map(). The output is written through a temporary file
// and only replaced when its content changed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "assetgen/table_builder.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "assetgen: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zentrova::assetgen;
  if (argc != 3 && argc != 5) return fail("usage: assetgen WEB_DIR OUT_CPP [--quality N]");
  int quality = 11;
  if (argc == 5) {
    if (std::string(argv[3]) != "--quality") return fail("unknown option " + std::string(argv[3]));
    char* end = nullptr;
    const long q = std::strtol(argv[4], &end, 10);
    if (*end != '\0' || q < 0 || q > 11) return fail("quality must be 0..11");
    quality = static_cast<int>(q);
  }
  const fs::path web = argv[1];
  const fs::path out = argv[2];
  auto files = collect_files(web);
  if (!files) return fail(files.error());
  auto table = build_table(files.value(), quality);
  if (!table) return fail(table.error());
  const std::string text = write_cpp(table.value());

  {
    std::ifstream old(out, std::ios::binary);
    if (old) {
      std::string existing((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
      if (existing == text) return 0;
    }
  }
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    f.flush();
    if (!f) return fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, out, ec);
  if (ec) return fail("cannot rename " + tmp.string() + ": " + ec.message());
  return 0;
}
