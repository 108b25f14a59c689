// Proxy preparation: whether a source's proxy is ready, whether the source itself will do
// ("original"), or whether a proxy must be made (a job for the worker), decided from the
// source's size and from what ffmpeg's listing of the source says.
//
// Threads: `proxy_prepare_command` on a task of the runtime (its file work on the blocking
// pool); the rest on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"
#include "studio/proxy_cache.h"

namespace zentrova::studio {

inline constexpr std::uint64_t kLargeSourceBytes = 524288000;  // 500 MiB
inline constexpr std::uint32_t kLargeShortSide = 1080;
inline constexpr double kHighFrameRate = 30.5;

// The duration, picture size and frame rate from ffmpeg's listing of an input; nothing when
// it names no video stream with a size.
std::optional<SourceProbe> parse_proxy_probe(std::string_view listing);
// Runs ffmpeg on the source and parses its listing; nothing when ffmpeg cannot be run or the
// listing has no usable video line.
std::optional<SourceProbe> probe_proxy_source(const fs::path& source, std::chrono::milliseconds timeout);

// Whether a source needs a proxy.
bool proxy_needed(const SourceProbe& probe, bool large);

// The blocking step: "ready" (the proxy exists), "original" or "queued", or an error text.
Result<ProxyStatus> prepare_proxy(const host::App& app, Proxies& proxies, const fs::path& source,
                                  const std::string& path);

// "studio_proxy_prepare".
Result<ProxyStatus> proxy_prepare_command(const host::App& app, Proxies& proxies, const std::string& path);

}  // namespace zentrova::studio
