// Answering the main window's page requests from the embedded front end: the path of a request
// to the application's own origin becomes a response with status, media type, headers and body.
// Paths that name no file (the front end's router addresses such as "/settings") are answered
// with the page "/index.html"; HTML pages carry the production security policy with every
// script hash of the table.
//
// Threads: any (the table is immutable).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "config/asset_map.h"

namespace zentrova::config {

struct PageResponse {
  int status = 200;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;  // includes "Content-Type"
  std::string body;

  const std::string* header(std::string_view name) const;  // case-insensitive
};

// Serves one request path (the URI's path; a query or fragment, if present, is ignored).
PageResponse serve_page(const AppContext& context, std::string_view path);
// The same with an explicit provider and policy (none: no policy header).
PageResponse serve_page(const AssetProvider& assets, const std::optional<ContentSecurityPolicy>& policy,
                        std::string_view path);

// The steps of the lookup, for tests and the window layer:
// percent-escapes decoded, the bytes read as UTF-8 with each invalid sequence as U+FFFD.
std::string percent_decode_lossy(std::string_view text);
// Segments joined by "/" after one leading "/"; empty and "." segments dropped, ".." removes
// the segment before it (never above the root).
std::string normalize_table_key(std::string_view path);
// The media type of a table path, by its extension.
std::string mime_type_for(std::string_view path);

}  // namespace zentrova::config
