// The normalised form of an absolute URL, as web browsers parse and write URLs back (the URL
// living standard's parser without a base URL, and its serialiser): leading and trailing blanks
// and control characters and every tab and line break dropped, the scheme in lower case, the
// characters each part may not hold as they stand percent-encoded (UTF-8; invalid UTF-8 first
// becomes U+FFFD), "." and ".." path segments resolved, a scheme's default port dropped, and an
// IPv6 host written in its short form. The deep links ("zentrova:") are of a scheme without
// special rules and follow the standard fully; for the special schemes (http, https, ws, wss,
// ftp, file) a host name is lower-cased but not put through IDNA, and an IPv4 address is kept
// as written.
//
// Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentrova::shell {

struct NormalUrl {
  std::string text;    // the whole URL in its normalised form
  std::string scheme;  // lower case, without ':'
};

// Nothing when the text is not an absolute URL.
std::optional<NormalUrl> normalise_url(std::string_view text);

}  // namespace zentrova::shell
