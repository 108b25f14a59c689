// Byte ranges, path decoding, the front end's grant and URL scopes, the policy edit.
#include <gtest/gtest.h>

#include "shell/byte_ranges.h"
#include "shell/permissions.h"
#include "shell/web_protocols.h"

namespace zentrova::shell {
namespace {

// Each header is parsed against the given size with a limit of 0, which cuts nothing here.
// "bytes=-10" on 100 bytes is the last ten, 90-99, while "-500" and "50-5000" are clamped to the
// file. A start at or past the end, a zero-length suffix or an empty file is unsatisfiable. A
// reversed range, several ranges, another unit or bad syntax yields the whole file.
TEST(ByteRanges, TableOfHeaders) {
  struct Row {
    const char* header;  // nullptr: no header
    std::uint64_t size;
    ByteRange::Kind kind;
    std::uint64_t first, last;
  };
  const Row rows[] = {
      {nullptr, 100, ByteRange::Kind::whole, 0, 0},
      {"bytes=0-9", 100, ByteRange::Kind::partial, 0, 9},
      {"bytes=90-", 100, ByteRange::Kind::partial, 90, 99},
      {"bytes=-10", 100, ByteRange::Kind::partial, 90, 99},
      {"bytes=-500", 100, ByteRange::Kind::partial, 0, 99},
      {"bytes=50-5000", 100, ByteRange::Kind::partial, 50, 99},
      {"bytes=100-", 100, ByteRange::Kind::unsatisfiable, 0, 0},
      {"bytes=150-160", 100, ByteRange::Kind::unsatisfiable, 0, 0},
      {"bytes=-0", 100, ByteRange::Kind::unsatisfiable, 0, 0},
      {"bytes=0-", 0, ByteRange::Kind::unsatisfiable, 0, 0},
      {"bytes=9-3", 100, ByteRange::Kind::whole, 0, 0},
      {"bytes=0-1,5-6", 100, ByteRange::Kind::whole, 0, 0},
      {"items=0-1", 100, ByteRange::Kind::whole, 0, 0},
      {"bytes=x-1", 100, ByteRange::Kind::whole, 0, 0},
      {"bytes=", 100, ByteRange::Kind::whole, 0, 0},
      {"", 100, ByteRange::Kind::whole, 0, 0},
  };
  for (const auto& r : rows) {
    std::string h = r.header ? r.header : "";
    // A missing header (nullptr) and an empty one are distinct inputs, and both must yield the
    // whole file.
    ByteRange got = parse_byte_range(r.header ? &h : nullptr, r.size, 0);
    EXPECT_EQ(got.kind, r.kind) << (r.header ? r.header : "(none)");
    if (r.kind == ByteRange::Kind::partial) {
      EXPECT_EQ(got.first, r.first) << h;
      EXPECT_EQ(got.last, r.last) << h;
    }
  }
}

// With a limit of 100, the open range from 10 of a 1000-byte file ends at 10 + 100 - 1 = 109.
// content_range writes first-last/size, and "*" for an unsatisfiable range.
TEST(ByteRanges, OpenRangeIsCutToTheLimitAndContentRangeNamesIt) {
  std::string h = "bytes=10-";
  ByteRange r = parse_byte_range(&h, 1000, 100);
  EXPECT_EQ(r.first, 10u);
  EXPECT_EQ(r.last, 109u);
  EXPECT_EQ(content_range(r, 1000), "bytes 10-109/1000");
  EXPECT_EQ(content_range(ByteRange{ByteRange::Kind::unsatisfiable, 0, 0}, 1000), "bytes */1000");
}

// The limit is applied after the range is resolved, counting from its first byte. "bytes=-500" on
// 1000 bytes starts at 500 and is cut to 500-599. A 50-byte range such as 950-999 is shorter than
// the limit and stays as asked.
TEST(ByteRanges, EveryKindOfRangeIsCutToTheLimitFromItsStart) {
  struct Row {
    const char* header;
    std::uint64_t first, last;
  };
  const Row rows[] = {
      {"bytes=0-999", 0, 99},     // closed
      {"bytes=10-", 10, 109},     // open
      {"bytes=-500", 500, 599},   // suffix
      {"bytes=950-999", 950, 999},  // shorter than the limit
      {"bytes=0-99", 0, 99},      // exactly the limit
  };
  for (const auto& row : rows) {
    std::string h = row.header;
    ByteRange r = parse_byte_range(&h, 1000, 100);
    EXPECT_EQ(r.kind, ByteRange::Kind::partial) << h;
    EXPECT_EQ(r.first, row.first) << h;
    EXPECT_EQ(r.last, row.last) << h;
  }
}

// Escapes decode with hex digits in either case. "%2e%2E/" decodes to "../", so decoding alone
// does not remove dot segments. A truncated escape, non-hex digits or an encoded NUL byte gives no
// value at all. percent_encode_path keeps the slashes but encodes the space, '#' and '?'.
TEST(PercentDecode, HostileRows) {
  EXPECT_EQ(percent_decode("/a%20b/%C3%BC").value(), "/a b/\xC3\xBC");
  EXPECT_EQ(percent_decode("%2e%2E/").value(), "../");
  EXPECT_FALSE(percent_decode("%").has_value());
  EXPECT_FALSE(percent_decode("%4").has_value());
  EXPECT_FALSE(percent_decode("%zz").has_value());
  EXPECT_FALSE(percent_decode("a%00b").has_value());
  EXPECT_EQ(percent_encode_path("/v/a b#?.mp4"), "/v/a%20b%23%3F.mp4");
}

// The command list holds 109 keys. std::is_sorted with std::string's operator< checks them in byte
// order.
TEST(Grant, HoldsTheGrantedCommandsInByteOrder) {
  const auto& keys = granted_command_keys();
  EXPECT_EQ(keys.size(), 109u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// Each row gives a command key, the calling window's label and the page origin. Only window "main"
// with a local page is allowed the listed commands; the same command from window "other" or from a
// remote page is refused. A bare "plugin:" prefix and an empty key are refused too.
TEST(Grant, DecidesCalls) {
  struct Row {
    const char* key;
    const char* window;
    PageOrigin origin;
    bool allowed;
  };
  const Row rows[] = {
      {"plugin:window|start_dragging", "main", PageOrigin::local, true},
      {"plugin:window|minimize", "main", PageOrigin::local, true},
      {"plugin:window|toggle_maximize", "main", PageOrigin::local, true},
      {"plugin:window|close", "main", PageOrigin::local, true},
      {"plugin:window|maximize", "main", PageOrigin::local, false},
      {"plugin:window|show", "main", PageOrigin::local, false},
      {"plugin:window|hide", "main", PageOrigin::local, false},
      {"plugin:window|set_title", "main", PageOrigin::local, false},
      {"plugin:process|restart", "main", PageOrigin::local, true},
      {"plugin:process|exit", "main", PageOrigin::local, false},
      {"plugin:dialog|open", "main", PageOrigin::local, false},
      {"plugin:global-shortcut|register", "main", PageOrigin::local, false},
      {"plugin:autostart|enable", "main", PageOrigin::local, false},
      {"plugin:deep-link|get_current", "main", PageOrigin::local, false},
      {"plugin:opener|open_path", "main", PageOrigin::local, false},
      {"plugin:opener|open_url", "main", PageOrigin::local, true},
      {"plugin:http|fetch", "main", PageOrigin::local, true},
      {"plugin:window|minimize", "other", PageOrigin::local, false},
      {"plugin:window|minimize", "main", PageOrigin::remote, false},
      {"recorder_status", "main", PageOrigin::local, true},
      {"recorder_status", "main", PageOrigin::remote, false},
      {"plugin:", "main", PageOrigin::local, false},
      {"", "main", PageOrigin::remote, false},
  };
  for (const auto& r : rows) {
    Status st = check_command_access(r.key, CallSite{r.window, r.origin});
    EXPECT_EQ(st.ok(), r.allowed) << r.key << " from " << r.window;
    if (!r.allowed) {
      // Every refusal carries the same message with the key inserted, "Command <key> not allowed
      // by ACL".
      EXPECT_EQ(st.error(), std::string("Command ") + r.key + " not allowed by ACL");
    }
  }
}

TEST(UrlScopes, FetchMatchesTheParsedHostNotTheText) {
  const std::pair<const char*, bool> rows[] = {
      {"http://localhost:1420/api", true},
      {"http://localhost/", true},
      {"http://127.0.0.1:8080/x", true},
      {"HTTP://LOCALHOST:9/", true},
      {"https://api.example.com/v1", true},
      {"https://localhost:1@elsewhere.example/", true},  // https reaches any host anyway
      {"http://localhost:1@elsewhere.example/", false},
      {"http://localhost@elsewhere.example/", false},
      {"http://elsewhere.example/?u=http://localhost:1", false},
      {"http://localhost.elsewhere.example/", false},
      {"http://127.0.0.1.nip.io/", false},
      {"http://[::1]:80/", false},
      {"ftp://localhost/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, ok] : rows) {
    Status st = check_fetch_url(url);
    EXPECT_EQ(st.ok(), ok) << url;
    if (!ok) {
      // A refused URL is named in the message after a fixed prefix.
      EXPECT_EQ(st.error(), std::string("url not allowed on the configured scope: ") + url);
    }
  }
}

// Only mailto, tel, http and https targets pass. A file path, ftp, script URL, the app's own
// scheme and a bare argument starting with '-' are all refused.
TEST(UrlScopes, OpenerTakesMailTelAndWebOnly) {
  const std::pair<const char*, bool> rows[] = {
      {"mailto:someone@example.com", true}, {"tel:+123", true},       {"http://example.com", true},
      {"https://example.com/a?b", true},    {"file:///etc/passwd", false}, {"ftp://example.com", false},
      {"javascript:alert(1)", false},       {"zentrova://demo", false}, {"-oProxyCommand=x", false},
  };
  for (const auto& [url, ok] : rows) EXPECT_EQ(check_opener_url(url).ok(), ok) << url;
}

TEST(Policy, AddsASourceToOneDirective) {
  // The source is appended to the end of the existing media-src directive. The other directives
  // are left as they are.
  EXPECT_EQ(add_csp_source("default-src 'self'; media-src 'self' blob:", "media-src", "http://127.0.0.1:5"),
            "default-src 'self'; media-src 'self' blob: http://127.0.0.1:5");
  // With no media-src directive present, a new one is appended after "; ".
  EXPECT_EQ(add_csp_source("default-src 'self'", "media-src", "http://127.0.0.1:5"),
            "default-src 'self'; media-src http://127.0.0.1:5");
  // A directive whose name only starts the same is another directive.
  EXPECT_EQ(add_csp_source("media-src-x a", "media-src", "b"), "media-src-x a; media-src b");
}

}  // namespace
}  // namespace zentrova::shell
