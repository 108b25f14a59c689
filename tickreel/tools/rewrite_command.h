// The `rewrite` subcommand of the tickreel tool.
#pragma once

#include <string>
#include <vector>

#define TICKREEL_HAS_REWRITE_COMMAND 1

// `tickreel rewrite --identity IN OUT` copies IN through a rewriter that asks for everything and changes
// nothing; `tickreel rewrite --set CLASS.FIELD=VALUE [--set ...] IN OUT` sets fields of every entity of the
// classes. One JSON line on success; one error line, a non-zero exit and nothing at OUT on failure.
int run_rewrite_command(const std::vector<std::string>& args);
