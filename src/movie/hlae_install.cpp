/*
 * Installs a pinned HLAE release into the app's data folder and checks it again on each use. When
 * no archive is kept, the zip is downloaded into "hlae.zip.part" over HTTPS with a redirect scope
 * and a size limit, checked against the pin's SHA-256 and renamed to "hlae.zip". Unpacking
 * extracts into "app.part" while hashing each regular file, writes those digests to "app.sha256",
 * and only then renames "app.part" to "app". A later install reuses a kept archive that still
 * matches the pin when every file listed in the manifest still matches; otherwise it unpacks
 * again. "ffmpeg.ini" is rewritten after every install and is left out of the manifest.
 */
#include "movie/hlae_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/folders.h"
#include "core/fs.h"
#include "core/log.h"
#include "gsi/text.h"
#include "movie/game_launch.h"
#include "platform/child_process.h"

namespace zentrova::movie {

namespace {

constexpr std::string_view kInstallArea = "hlae";
constexpr const char* kLauncherName = "HLAE.exe";
// The launcher and this hook library must both be regular files and both be listed in the
// manifest, or the release does not count as installed.
constexpr const char* kHookName = "x64/AfxHookSource2.dll";
// Written by us after every install, so it is not part of the recorded release.
constexpr const char* kFfmpegIniName = "ffmpeg/ffmpeg.ini";

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Empty when allocation or initialisation fails; every caller checks for that.
Digest new_sha256() {
  Digest d(EVP_MD_CTX_new());
  if (d && EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr) != 1) d.reset();
  return d;
}

// SHA-256 gives 32 bytes, so 64 hex characters: the length that `read_manifest` requires and that
// `verify_hlae_archive` compares against the lowered pin.
std::optional<std::string> finish_hex(EVP_MD_CTX* d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(d, out, &len) != 1) return std::nullopt;
  return gsi::hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
}

// lstat does not follow links, so a symlink in place of a release file counts as not regular and
// fails the checks.
bool is_regular(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Lowers ASCII letters only, whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lets a pin that carries spaces or a line end still compare equal.
std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Errors are dropped; a path that does not exist is simply left as it is.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  // Answers close's result so that a caller can see a failed close (the download does); -1 is left
  // behind, so the destructor does not close twice.
  int close() {
    int r = 0;
    if (fd_ >= 0) r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// An entry's name as a relative path inside the release: '\' counts as a separator, "." parts
// are dropped; nothing when the name is empty, absolute, or holds ".." or a control character.
std::optional<std::string> release_relative_name(const char* raw) {
  if (!raw || !*raw) return std::nullopt;
  std::string name(raw);
  for (char& c : name) {
    if (c == '\\') c = '/';
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  // Tested after backslashes became slashes, so "\x" is refused as well.
  if (name.front() == '/') return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // `<=` also handles the last part: "a/" yields "a" and then an empty part at start == size. For
  // example, "a\\.//b" becomes "a/b", "./" gives nothing, and "x/../y" is refused.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out += part;
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Extracts every entry under `dest` (an existing folder without links on its path) and answers
// the digest of each regular file by its relative name; an error text otherwise.
Result<std::map<std::string, std::string>> extract_release(const fs::path& archive_path, const fs::path& dest) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return error("libarchive: out of memory");
  archive_read_support_format_zip(in.get());
  // libarchive itself also refuses ".." parts and writing through symlinks on the target path.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    return error(archive_error_string(in.get()) ? archive_error_string(in.get()) : "cannot open the archive");
  }
  std::map<std::string, std::string> digests;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Values below ARCHIVE_WARN are the failed and fatal results; warnings go on.
    if (r < ARCHIVE_WARN) {
      return error(archive_error_string(in.get()) ? archive_error_string(in.get()) : "unreadable entry");
    }
    const char* raw = archive_entry_pathname(entry);
    auto name = release_relative_name(raw);
    if (!name) return error(std::string("refused entry name: ") + (raw ? raw : "(none)"));
    const auto type = archive_entry_filetype(entry);
    // Only folders and regular files are accepted; a hard link or symlink entry fails the whole
    // extraction.
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
      return error("refused entry that is neither a folder nor a regular file: " + *name);
    }
    const fs::path target = dest / *name;
    // The entry is rewritten to its absolute place under `dest`, so the archive's own name is
    // never used as a path.
    archive_entry_set_pathname(entry, target.c_str());
    // Folders get 0755; files keep at most 0755 of their bits and always get owner read and write:
    // 0777 becomes 0755, 0444 becomes 0644, and 0100 becomes 0700.
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : ((archive_entry_perm(entry) & 0755) | 0600));
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return error(archive_error_string(out.get()) ? archive_error_string(out.get()) : "cannot write " + *name);
    }
    if (type == AE_IFREG) {
      Digest digest = new_sha256();
      if (!digest) return error("cannot make a digest");
      la_int64_t expected_offset = 0;
      for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) {
          return error(archive_error_string(in.get()) ? archive_error_string(in.get()) : "unreadable data");
        }
        // Each block must start where the previous one ended. A gap, as in sparse data, would
        // leave bytes in the file that the digest never saw.
        if (offset != expected_offset) return error("sparse entry: " + *name);
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return error(archive_error_string(out.get()) ? archive_error_string(out.get()) : "cannot write " + *name);
        }
        EVP_DigestUpdate(digest.get(), block, size);
        expected_offset += static_cast<la_int64_t>(size);
      }
      auto hex = finish_hex(digest.get());
      if (!hex) return error("cannot make a digest");
      // Keyed by the relative name, not the target path, which is the form that the manifest and
      // `read_manifest` use.
      digests[*name] = std::move(*hex);
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return error(archive_error_string(out.get()) ? archive_error_string(out.get()) : "cannot finish " + *name);
    }
  }
  // Closing writes what is still pending; a failure there fails the whole unpack.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return error(archive_error_string(out.get()) ? archive_error_string(out.get()) : "cannot finish the unpack");
  }
  return digests;
}

// One "<hex>  <name>" line per file, sorted by name through the map's order.
std::string manifest_text(const std::map<std::string, std::string>& digests) {
  std::string text;
  for (const auto& [name, hex] : digests) {
    if (name == kFfmpegIniName) continue;
    text += hex + "  " + name + "\n";
  }
  return text;
}

// Parsing is strict. Each line must be 64 hex characters, two spaces and a name that
// `release_relative_name` leaves unchanged; any other line rejects the whole manifest. An empty
// file gives an empty map, which callers reject because the launcher and the hook are absent.
std::optional<std::map<std::string, std::string>> read_manifest(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  std::map<std::string, std::string> digests;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 67 || line.compare(64, 2, "  ") != 0 || !is_sha256_text(line.substr(0, 64))) return std::nullopt;
    auto name = release_relative_name(line.c_str() + 66);
    if (!name || *name != line.substr(66)) return std::nullopt;
    digests[*name] = line.substr(0, 64);
  }
  return digests;
}

HlaePaths paths_of(const fs::path& install_dir, const HlaePin& pin) {
  const fs::path app = hlae_app_dir(install_dir);
  return HlaePaths{install_dir, app / kLauncherName, app / kHookName, pin.sha256};
}

bool release_files_present(const fs::path& app) { return is_regular(app / kLauncherName) && is_regular(app / kHookName); }

}  // namespace

fs::path hlae_archive_path(const fs::path& install_dir) { return install_dir / "hlae.zip"; }
fs::path hlae_app_dir(const fs::path& install_dir) { return install_dir / "app"; }
fs::path hlae_manifest_path(const fs::path& install_dir) { return install_dir / "app.sha256"; }

// Reads 64 KiB blocks and retries reads that a signal interrupted; any other read error answers
// nothing.
std::optional<std::string> sha256_file_hex(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  Digest digest = new_sha256();
  if (!digest) return std::nullopt;
  std::vector<char> block(65536);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(digest.get(), block.data(), static_cast<std::size_t>(n));
  }
  return finish_hex(digest.get());
}

// Only the pin side is trimmed and lowered; the computed hex is compared as it is, so a pin in
// upper-case hex still matches.
bool verify_hlae_archive(const fs::path& path, std::string_view expected) {
  auto actual = sha256_file_hex(path);
  if (!actual) return false;
  const std::string_view want = trim_ascii(expected);
  if (want.size() != actual->size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (lower(want[i]) != (*actual)[i]) return false;
  }
  return true;
}

// HTTPS only. The host is accepted when it equals the code host or ends with the delivery suffix
// and is longer than it; a host equal to the suffix itself is refused.
bool hlae_redirect_allowed(const net::Url& url) {
  if (url.scheme != "https") return false;
  if (url.host == kHlaeCodeHost) return true;
  return url.host.size() > kHlaeDeliverySuffix.size() &&
         url.host.compare(url.host.size() - kHlaeDeliverySuffix.size(), kHlaeDeliverySuffix.size(), kHlaeDeliverySuffix) == 0;
}

HlaeStatus download_hlae(const std::string& url, const fs::path& part_path, const CancelToken& cancel,
                         const HlaeDownloadOptions& options) {
  net::ClientOptions client_options;
  client_options.timeout = options.timeout;
  // The request's own URL and at most three redirects before the one followed last.
  client_options.max_redirects = 4;
  client_options.scope = hlae_redirect_allowed;
  const net::HttpClient client(client_options);

  Fd file;
  std::optional<long> refused_status;
  bool file_failed = false;
  bool saw_cancel = false;
  std::uint64_t total = 0;

  net::Request request;
  request.url = url;
  request.cancel = cancel;
  // A status outside 2xx, or a declared length over the limit, stops the transfer before any file
  // is created.
  request.on_head = [&](const net::ResponseHead& head) {
    if (head.status < 200 || head.status > 299 || (head.content_length && *head.content_length > options.max_bytes)) {
      refused_status = head.status;
      return net::BodyDecision::stop;
    }
    // O_TRUNC overwrites what an earlier attempt left in the part file.
    file.reset(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0) {
      file_failed = true;
      return net::BodyDecision::stop;
    }
    return net::BodyDecision::read;
  };
  // Bytes are counted here as well, since a length may be missing from the head or differ from
  // what arrives.
  request.on_body = [&](const char* data, std::size_t size) -> Status {
    if (cancel.cancelled()) {
      saw_cancel = true;
      return error("cancelled");
    }
    total += size;
    if (total > options.max_bytes) return error("too large");
    return platform::write_all_fd(file.get(), std::string_view(data, size));
  };

  const net::HttpOutcome outcome = client.send(std::move(request));
  // Cancellation seen in the body callback or reported by the client comes first, so it is never
  // reported as a download failure.
  if (saw_cancel || (outcome.error && outcome.error->kind == net::HttpErrorKind::cancelled)) {
    return HlaeError::cancelled;
  }
  if (outcome.error) {
    // A body refused by us (too large, not written) is not the transfer's fault: no line.
    if (outcome.error->kind != net::HttpErrorKind::body_sink) log_line(kInstallArea, "download failed: " + outcome.error->text);
    return HlaeError::download_failed;
  }
  // Reached when the head was refused and the client reported no error for that stop.
  if (refused_status) {
    log_line(kInstallArea, "GitHub answered " + std::to_string(*refused_status));
    return HlaeError::download_failed;
  }
  if (file_failed || !outcome.response.body_read) return HlaeError::download_failed;
  // Synced before closing, so that the verified file renamed to hlae.zip has its data on disk.
  if (::fsync(file.get()) != 0) return HlaeError::download_failed;
  if (file.close() != 0) return HlaeError::download_failed;
  return {};
}

HlaeStatus unpack_hlae(const fs::path& install_dir) {
  const fs::path app = hlae_app_dir(install_dir);
  const fs::path app_part = install_dir / "app.part";
  // Leftovers of an earlier attempt and the old release are removed first, so a failed unpack
  // leaves no "app" folder behind.
  remove_tree(app_part);
  remove_tree(app);
  std::error_code ec;
  if (!fs::create_directory(app_part, ec) || ec) return HlaeError::failed;
  // Extracting through a link is refused on the whole path: the folder's own path must not
  // hold one (a data folder reached through a linked home, say).
  const fs::path dest = fs::canonical(app_part, ec);
  // `dest` is `app.part` with every link on its path resolved, because extraction refuses to pass
  // through a link anywhere on its path.
  if (ec) {
    remove_tree(app_part);
    return HlaeError::failed;
  }
  auto digests = extract_release(hlae_archive_path(install_dir), dest);
  if (!digests) {
    log_line(kInstallArea, "could not unpack the release: " + digests.error());
    remove_tree(app_part);
    return HlaeError::failed;
  }
  // Checked in app.part with lstat, and both names must also be among the hashed regular files.
  if (!release_files_present(app_part) || digests->count(kLauncherName) == 0 || digests->count(kHookName) == 0) {
    remove_tree(app_part);
    return HlaeError::failed;
  }
  // The manifest is written before the rename. If the rename then fails, the manifest lists files
  // that are missing from "app", so `unpacked_release_intact` fails and the next install unpacks
  // again.
  if (!write_file_atomic(hlae_manifest_path(install_dir), manifest_text(*digests))) {
    remove_tree(app_part);
    return HlaeError::failed;
  }
  if (::rename(app_part.c_str(), app.c_str()) != 0) {
    remove_tree(app_part);
    return HlaeError::failed;
  }
  return {};
}

// Every listed file must be a regular file with the listed digest. Files under "app" that the
// manifest does not list, such as ffmpeg.ini, are not looked at.
bool unpacked_release_intact(const fs::path& install_dir) {
  auto digests = read_manifest(hlae_manifest_path(install_dir));
  if (!digests || digests->count(kLauncherName) == 0 || digests->count(kHookName) == 0) return false;
  const fs::path app = hlae_app_dir(install_dir);
  for (const auto& [name, hex] : *digests) {
    const fs::path file = app / name;
    if (!is_regular(file)) return false;
    auto actual = sha256_file_hex(file);
    if (!actual || *actual != hex) return false;
  }
  return true;
}

void write_hlae_ffmpeg_ini(const fs::path& app_dir, const std::string& ffmpeg) {
  const fs::path folder = app_dir / "ffmpeg";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec && !fs::is_directory(folder)) return;
  // CRLF line ends. A failed write is only logged and does not fail the install.
  const std::string text = "[Ffmpeg]\r\nPath=" + short_path(ffmpeg).string() + "\r\n";
  if (auto written = write_file(folder / "ffmpeg.ini", text); !written) {
    log_line(kInstallArea, "could not write ffmpeg.ini: " + written.error());
  }
}

HlaeResult<HlaePaths> install_hlae_into(const fs::path& data_dir, const HlaePin& pin, const CancelToken& cancel,
                                        const HlaeDownloadOptions& options) {
  // Checked before anything touches the disk.
  if (pin.sha256.empty()) {
    log_line(kInstallArea, "HLAE " + pin.version + " has no pinned digest; set \"hlaeSha256\" in " + kHostSettingsName);
    return HlaeError::digest_missing;
  }
  // The version names a folder: digits and points only.
  if (!hlae_version_parts(pin.version)) return HlaeError::failed;
  const fs::path install_dir = data_dir / "hlae" / pin.version;
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (ec || !fs::is_directory(install_dir)) return HlaeError::failed;
  const fs::path archive = hlae_archive_path(install_dir);
  const fs::path app = hlae_app_dir(install_dir);

  // A kept archive that no longer matches causes the whole version folder to be removed, so the
  // next install downloads again. A matching archive with a changed release falls through and is
  // unpacked again.
  if (is_regular(archive)) {
    if (!verify_hlae_archive(archive, pin.sha256)) {
      log_line(kInstallArea, "the kept archive no longer matches its pinned hash; removed");
      remove_tree(install_dir);
      return HlaeError::hash_mismatch;
    }
    if (release_files_present(app) && unpacked_release_intact(install_dir)) {
      write_hlae_ffmpeg_ini(app, platform::ffmpeg_path());
      return paths_of(install_dir, pin);
    }
  } else {
    if (!check_hlae_url(pin.url)) return HlaeError::download_failed;
    const fs::path part = install_dir / "hlae.zip.part";
    // The part file is removed on any failure, cancellation included.
    if (auto got = download_hlae(pin.url, part, cancel, options); !got) {
      fs::remove(part, ec);
      return got.error();
    }
    if (!verify_hlae_archive(part, pin.sha256)) {
      log_line(kInstallArea, "the download does not match its pinned hash; deleted");
      fs::remove(part, ec);
      return HlaeError::hash_mismatch;
    }
    // hlae.zip appears only under this name, after its digest matched the pin.
    if (::rename(part.c_str(), archive.c_str()) != 0) return HlaeError::failed;
  }
  if (auto unpacked = unpack_hlae(install_dir); !unpacked) return unpacked.error();
  write_hlae_ffmpeg_ini(app, platform::ffmpeg_path());
  return paths_of(install_dir, pin);
}

HlaeResult<HlaePaths> install_hlae(const CancelToken& cancel) {
  // The pin that is set for this process comes first; only without one is the built-in pin from
  // the host settings used.
  std::optional<HlaePin> pin = HlaePinSlot::process().current();
  if (!pin) {
    auto settings = load_host_settings();
    if (!settings) {
      log_line(kInstallArea, settings.error());
      return HlaeError::failed;
    }
    pin = built_in_hlae_pin(*settings);
  }
  auto data_dir = app_local_data_dir();
  if (!data_dir) return HlaeError::failed;
  return install_hlae_into(*data_dir, *pin, cancel);
}

}  // namespace zentrova::movie
