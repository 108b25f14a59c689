/*
 * Builds the FACEIT listing from the Downloads folder and keeps the two shared tables that depend
 * on it. Each directory entry must pass the file-name grammar, a regular-file stat and the 30-day
 * cutoff, and `replaces` keeps one file per key. The survivors are sorted newest first, and each
 * takes its map from the header cache or from a fresh peek of its decoded head. Afterwards the
 * cache is pruned to the surviving paths and `faceit_archives` is rebuilt. `find_faceit_demo`
 * reads that table, so an open finds only keys of the latest listing.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "core/fs.h"
#include "demos/archive_stream.h"
#include "demos/faceit.h"
#include "tickreel/proto/demo_messages.h"

namespace zentrova::demos {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kListingWindowSeconds = 2'592'000;  // 30 days
// These are the decoded bytes given to a map peek; a file header that does not lie wholly inside
// them yields no map.
constexpr std::size_t kPeekBytes = 65'536;
constexpr std::size_t kMaxMapName = 64;

// Both bounds are inclusive: with 1 and 4, "7" and "1234" pass, while "" and "12345" fail.
bool is_digits(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool packed(FaceitArchiveKind kind) { return kind != FaceitArchiveKind::plain; }

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Clamps the seconds so that seconds times 10^9 plus the nanosecond part cannot overflow int64.
std::int64_t nanos_of(const struct timespec& t) {
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  const std::int64_t sec = std::clamp<std::int64_t>(t.tv_sec, -kMaxSeconds, kMaxSeconds);
  return sec * kNanosPerSecond + t.tv_nsec;
}

// A base-128 varint of at most 10 bytes lying within the data.
std::optional<std::uint64_t> read_varint(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= size) return std::nullopt;
    const std::uint8_t b = data[pos++];
    // Each byte adds 7 bits, least significant first: bytes 0x96 0x01 give 0x16 + (1 << 7) = 150.
    if (7 * i < 64) v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

bool is_map_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxMapName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/';
  });
}

// Whether `next` replaces `kept` under one key.
bool replaces(const FaceitArchive& next, const FaceitArchive& kept) {
  // For two files of the same kind (both packed or both plain), the later write wins, and an equal
  // time keeps the one seen first. Otherwise a plain demo beats an archive of the same key,
  // whatever their times.
  if (packed(next.kind) == packed(kept.kind)) return next.modified_ns > kept.modified_ns;
  return !packed(next.kind) && packed(kept.kind);
}

// The outer optional tells a miss from a cached "no map", so a file whose map could not be read is
// not peeked again. A hit needs the listed size and modification time, so a rewritten file is
// peeked anew.
std::optional<std::string> cached_or_peeked_map(DemoMovie& movie, const FaceitArchive& a) {
  auto hit = movie.faceit_headers.with([&](const std::map<fs::path, CachedHeader>& cache) {
    std::optional<std::optional<std::string>> out;
    auto it = cache.find(a.path);
    if (it != cache.end() && it->second.size == a.size && it->second.modified_ns == a.modified_ns) {
      out = it->second.map;
    }
    return out;
  });
  if (hit) return *hit;
  // The peek runs between the two `with` calls, so two listings running at once may both peek the
  // same file; the later insert_or_assign stands.
  std::optional<std::string> map = peek_demo_map(a.path, a.kind);
  movie.faceit_headers.with([&](std::map<fs::path, CachedHeader>& cache) {
    cache.insert_or_assign(a.path, CachedHeader{a.size, a.modified_ns, map});
  });
  return map;
}

}  // namespace

Json FaceitDemo::to_json() const {
  Json j = Json::object();
  j["key"] = key;
  j["time"] = time;
  j["sizeBytes"] = size_bytes;
  j["map"] = json_or_null(map);
  j["packed"] = packed;
  return j;
}

bool is_faceit_key(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  // Parsing runs from the end. For "<8>-<4>-<4>-<4>-<12>-3-17", the last dash precedes "17" and
  // the middle one precedes "3". A last dash at 0 is refused so that last_dash - 1 cannot wrap.
  const std::size_t last_dash = text.rfind('-');
  if (last_dash == std::string_view::npos || last_dash == 0) return false;
  const std::size_t middle_dash = text.rfind('-', last_dash - 1);
  if (middle_dash == std::string_view::npos) return false;
  if (!is_digits(text.substr(last_dash + 1), 1, 4)) return false;
  if (!is_digits(text.substr(middle_dash + 1, last_dash - middle_dash - 1), 1, 4)) return false;
  std::string_view rest = text.substr(0, middle_dash);
  constexpr std::array<std::size_t, 5> kLengths{8, 4, 4, 4, 12};
  for (std::size_t i = 0; i < kLengths.size(); ++i) {
    const std::size_t dash = rest.find('-');
    const std::string_view part = rest.substr(0, dash);
    if (part.size() != kLengths[i] || !is_hex(part)) return false;
    if (i + 1 < kLengths.size()) {
      if (dash == std::string_view::npos) return false;
      rest.remove_prefix(dash + 1);
    } else if (dash != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::optional<FaceitName> faceit_file_name(std::string_view name) {
  if (path_text(fs::path(std::string(name))) != name) return std::nullopt;  // not valid UTF-8
  // Matching ignores case: "1-K (2).DEM.GZ" is lowered to "1-k (2).dem.gz", which gives kind gzip
  // and stem "1-k (2)".
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  FaceitName out;
  std::string_view stem = lowered;
  if (ends_with(stem, ".dem.zst")) {
    out.kind = FaceitArchiveKind::zstd;
    stem.remove_suffix(8);
  } else if (ends_with(stem, ".dem.gz")) {
    out.kind = FaceitArchiveKind::gzip;
    stem.remove_suffix(7);
  } else if (ends_with(stem, ".dem")) {
    out.kind = FaceitArchiveKind::plain;
    stem.remove_suffix(4);
  } else {
    return std::nullopt;
  }
  if (stem.empty()) return std::nullopt;
  // A trailing " (n)" of 1 to 4 digits is dropped, so "1-k (2)" becomes "1-k". Any other
  // parenthesised tail stays in the key, where the key grammar refuses it.
  if (stem.back() == ')') {
    const std::string_view inner = stem.substr(0, stem.size() - 1);
    const std::size_t open = inner.rfind(" (");
    if (open != std::string_view::npos && is_digits(inner.substr(open + 2), 1, 4)) stem = stem.substr(0, open);
  }
  if (stem.size() < 2 || stem.substr(0, 2) != "1-") return std::nullopt;
  const std::string_view key = stem.substr(2);
  if (!is_faceit_key(key)) return std::nullopt;
  out.key = std::string(key);
  return out;
}

void prune_faceit_cache(std::map<fs::path, CachedHeader>& cache, const std::vector<FaceitArchive>& archives) {
  // An entry survives only if its path equals an archive's path, so a file that aged out or lost
  // to another file of its key loses its cached map.
  std::erase_if(cache, [&](const auto& entry) {
    return std::none_of(archives.begin(), archives.end(), [&](const FaceitArchive& a) { return a.path == entry.first; });
  });
}

std::optional<std::string> peek_demo_map(const fs::path& path, FaceitArchiveKind kind) {
  // An open failure or a decoder read error gives no map rather than an error, and the demo is
  // still listed.
  auto input = FileInput::open(path);
  if (!input) return std::nullopt;
  auto decoder = make_decoder(kind, *input, kPeekWindowLimit, ZstdFrames::first_only);
  std::vector<std::uint8_t> bytes(kPeekBytes);
  std::size_t have = 0;
  while (have < bytes.size()) {
    auto n = decoder->read(std::span(bytes).subspan(have));
    if (!n) return std::nullopt;
    // A read of 0 ends the stream; a demo shorter than the peek size is still examined with the
    // bytes it has.
    if (*n == 0) break;
    have += *n;
  }
  return map_from_demo_head(std::span<const std::uint8_t>(bytes.data(), have));
}

std::optional<std::string> map_from_demo_head(std::span<const std::uint8_t> head) {
  static constexpr std::uint8_t kMagic[8] = {'P', 'B', 'D', 'E', 'M', 'S', '2', 0};
  const std::size_t have = head.size();
  // After the 8-byte magic, bytes 8 to 15 are skipped unread, and the first command's varints
  // start at offset 16.
  if (have < 16 || !std::equal(std::begin(kMagic), std::end(kMagic), head.begin())) return std::nullopt;
  std::size_t pos = 16;
  const auto command = read_varint(head.data(), have, pos);
  const auto tick = read_varint(head.data(), have, pos);
  const auto size = read_varint(head.data(), have, pos);
  // The command must be 1 and `size` must fit in the bytes left, so a header cut off by the peek
  // limit yields no map. Comparing against have - pos avoids the overflow that pos + size could
  // cause.
  if (!command || !tick || !size || *command != 1 || *size > have - pos) return std::nullopt;
  auto header = tickreel::decode_demo_file_header(tickreel::ByteView(head.data() + pos, static_cast<std::size_t>(*size)));
  if (!header || !header->map_name || !is_map_name(*header->map_name)) return std::nullopt;
  return *header->map_name;
}

std::vector<FaceitDemo> list_faceit_demos(DemoMovie& movie, const std::optional<fs::path>& downloads,
                                          std::chrono::system_clock::time_point now) {
  // The cutoff is now minus 2,592,000 × 10^9 ns; near the lowest representable time that
  // subtraction would overflow, so the cutoff becomes 0 there.
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  constexpr std::int64_t kWindowNs = kListingWindowSeconds * kNanosPerSecond;
  const std::int64_t cutoff_ns =
      now_ns < std::numeric_limits<std::int64_t>::min() + kWindowNs ? 0 : now_ns - kWindowNs;

  std::map<std::string, FaceitArchive> by_key;
  // A missing Downloads path or a failed opendir leaves `dir` null. The loop is then skipped, and
  // the cache and `faceit_archives` both end up empty.
  std::unique_ptr<DIR, DirClose> dir(downloads ? ::opendir(downloads->c_str()) : nullptr);
  while (dir) {
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    const std::string_view name = entry->d_name;
    auto parsed = faceit_file_name(name);
    if (!parsed) continue;
    FaceitArchive a;
    a.path = *downloads / std::string(name);
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file counts, while directories and
    // failed stats are skipped.
    if (::stat(a.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    a.modified_ns = nanos_of(st.st_mtim);
    if (a.modified_ns < cutoff_ns) continue;
    a.key = std::move(parsed->key);
    a.kind = parsed->kind;
    a.size = static_cast<std::uint64_t>(st.st_size);
    auto it = by_key.find(a.key);
    if (it == by_key.end()) {
      by_key.emplace(a.key, std::move(a));
    } else if (replaces(a, it->second)) {
      it->second = std::move(a);
    }
  }

  std::vector<FaceitArchive> archives;
  for (auto& [key, a] : by_key) archives.push_back(std::move(a));
  std::sort(archives.begin(), archives.end(), [](const FaceitArchive& x, const FaceitArchive& y) {
    if (x.modified_ns != y.modified_ns) return x.modified_ns > y.modified_ns;
    return x.key < y.key;
  });

  std::vector<FaceitDemo> out;
  for (const auto& a : archives) {
    FaceitDemo d;
    d.key = a.key;
    // Seconds are truncated: 2,500,000,000 ns gives 2.
    d.time = a.modified_ns >= 0 ? static_cast<std::uint64_t>(a.modified_ns / kNanosPerSecond) : 0;
    d.size_bytes = a.size;
    d.map = cached_or_peeked_map(movie, a);
    d.packed = packed(a.kind);
    out.push_back(std::move(d));
  }
  // Pruning comes after every peek, so the entries just added for this listing's files stay.
  movie.faceit_headers.with([&](std::map<fs::path, CachedHeader>& cache) { prune_faceit_cache(cache, archives); });
  // The table is replaced wholesale, so a key missing from this listing can no longer be opened.
  movie.faceit_archives.with([&](std::map<std::string, FaceitListed>& listed) {
    listed.clear();
    for (const auto& a : archives) listed.emplace(a.key, FaceitListed{a.path, a.kind});
  });
  return out;
}

std::optional<FaceitListed> find_faceit_demo(DemoMovie& movie, std::string_view key) {
  if (!is_faceit_key(key)) return std::nullopt;
  return movie.faceit_archives.with([&](const std::map<std::string, FaceitListed>& listed) {
    std::optional<FaceitListed> out;
    if (auto it = listed.find(std::string(key)); it != listed.end()) out = it->second;
    return out;
  });
}

}  // namespace zentrova::demos
