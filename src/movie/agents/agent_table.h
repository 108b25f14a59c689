// The agents a player may choose: the embedded "agents.json" (item, team and model of each agent),
// kept as each agent's model resource id, item and side. Built once, on the first look-up.
//
// Threads: any thread; the first callers wait for the one build, then all share the list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zentrova::movie {

struct AgentModel {
  std::uint64_t model_id = 0;  // resource id of the agent's model path
  std::uint16_t item = 0;
  bool is_ct = false;  // the team text is exactly "ct"
  bool operator==(const AgentModel&) const = default;
};

// The agent list in the order of the embedded rows.
std::span<const AgentModel> agents();

// The first agent with this item (whatever its side), or nothing.
std::optional<AgentModel> find_agent(std::uint16_t item);

// The embedded text, and the parse of any such text (the error names what is wrong).
std::string_view agents_json();
Result<std::vector<AgentModel>> parse_agents(std::string_view json);

}  // namespace zentrova::movie
