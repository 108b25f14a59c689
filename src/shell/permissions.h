// The front end's grant: which platform commands ("plugin:<module>|<command>") the page may
// call, from which window, and the URL scopes of the HTTP fetch and the opener. The
// application's own commands need no grant when the page is the application's own.
//
// URL scopes match on the parsed URL (scheme, host, port), never on its text, so user-info
// tricks such as "http://localhost:1@elsewhere.example/" land on the real host.
//
// Threads: any; everything here is immutable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zentrova::shell {

enum class PageOrigin { local, remote };

struct CallSite {
  std::string_view window_label;  // the calling window
  PageOrigin origin = PageOrigin::local;
};

// Checks one call; an error "Command {} not allowed by ACL" when it is refused.
Status check_command_access(std::string_view key, const CallSite& site);

// The granted platform command keys, in byte order (109).
const std::vector<std::string>& granted_command_keys();

// A URL pattern of a scope: "http://localhost:*", "https://*", "mailto:*".
struct UrlPattern {
  std::string scheme;
  std::string host;  // "*" for any host; empty for schemes without an authority
  std::string port;  // "*" for any port; empty: the scheme's default port only
};

Result<UrlPattern> parse_url_pattern(std::string_view pattern);
bool url_matches(const UrlPattern& pattern, std::string_view url);

// The HTTP fetch scope: "url not allowed on the configured scope: {url}" outside it.
Status check_fetch_url(std::string_view url);
// The same scope on a URL already parsed (a redirect target, as the HTTP client parsed it); the
// port is the URL's own or its scheme's default.
bool fetch_scope_allows(std::string_view scheme, std::string_view host, int port);
// The opener scope: "url not allowed by the opener scope: {url}" outside it.
Status check_opener_url(std::string_view url);

}  // namespace zentrova::shell
