/*
 * Builds zip archives in memory with libarchive, hashes bytes with OpenSSL and lists folder trees,
 * for tests that unpack a release and check the result. make_zip writes each ArchiveEntry's
 * header, then a regular file's bytes, into a string through a write callback. stand_in_release
 * supplies one such entry list, with the program bytes read from the ZENTROVA_HLAE_STAND_IN path.
 * sha256_hex and tree_listing let a test compare what was unpacked with what was packed.
 */
#include "movie/release_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zentrova::testing {

namespace {

struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

std::string make_zip(const std::vector<ArchiveEntry>& entries) {
  // The archive is freed by WriteDeleter on every exit, including the throws below.
  std::unique_ptr<archive, WriteDeleter> a(archive_write_new());
  archive_write_set_format_zip(a.get());
  std::string out;
  // The lambda captures nothing, so it converts to the plain function pointer libarchive expects;
  // data is &out. Returning the full size tells libarchive the whole buffer was taken.
  auto append = [](archive*, void* data, const void* buffer, std::size_t size) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
    return static_cast<la_ssize_t>(size);
  };
  // A last-block size of 1 stops libarchive padding the output to a block boundary, so the string
  // ends where the zip ends.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open2(a.get(), &out, nullptr, append, nullptr, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error("zip");
  }
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), e.perm);
    // A fixed mtime rather than the current clock, so the entry times do not depend on when the
    // test runs.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Kind::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        break;
      // A hardlink is typed as a regular file that carries a link target; no data is written for
      // it, because only Kind::file writes bytes.
      case ArchiveEntry::Kind::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link.c_str());
        break;
    }
    // Warnings pass; only results below ARCHIVE_WARN (failed or fatal) throw, with libarchive's
    // message.
    if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) {
      throw std::runtime_error(std::string("zip entry: ") + archive_error_string(a.get()));
    }
    // Empty files and every non-file entry get a header only.
    if (e.kind == ArchiveEntry::Kind::file && !e.data.empty()) {
      archive_write_data(a.get(), e.data.data(), e.data.size());
    }
  }
  archive_write_close(a.get());
  return out;
}

std::filesystem::path stand_in_program_path() { return ZENTROVA_HLAE_STAND_IN; }

std::string stand_in_program() {
  // Read in binary so bytes such as CR LF reach the archive unchanged; a file that cannot be
  // opened yields an empty string.
  std::ifstream in(stand_in_program_path(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<ArchiveEntry> stand_in_release() {
  using K = ArchiveEntry::Kind;
  // Brace order follows ArchiveEntry: kind, name, data, perm, link. The "x64/" folder comes before
  // the library inside it.
  return {
      {K::file, "HLAE.exe", stand_in_program(), 0755, ""},
      {K::folder, "x64/", "", 0755, ""},
      {K::file, "x64/AfxHookSource2.dll", "hook library bytes", 0644, ""},
      {K::file, "readme.txt", "stand-in release\r\n", 0644, ""},
  };
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 fills 32 bytes of md and sets len to 32.
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: a byte 0xa5 becomes "a5", giving 64 characters in all.
    hex.push_back(digits[md[i] >> 4]);
    hex.push_back(digits[md[i] & 15]);
  }
  return hex;
}

std::set<std::string> tree_listing(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code overloads never throw: a missing root gives an empty set, and a later error
  // stops the walk, keeping the paths found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // Paths are stored relative to root, and the set keeps them sorted and unique.
    out.insert(std::filesystem::relative(it->path(), root).string());
  }
  return out;
}

}  // namespace zentrova::testing
