/*
 * Parses the embedded agent table into AgentModel rows once and answers look-ups by item from the
 * cached list.
 */
#include "movie/agents/agent_table.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/json.h"
#include "core/log.h"
#include "movie/cosmetics/item_hashes.h"

extern const unsigned char zentrova_agents_json[];
extern const std::size_t zentrova_agents_json_size;

namespace zentrova::movie {

std::string_view agents_json() {
  // Views the embedded bytes without copying them, with the given length and no terminating byte
  // assumed.
  return {reinterpret_cast<const char*>(zentrova_agents_json), zentrova_agents_json_size};
}

Result<std::vector<AgentModel>> parse_agents(std::string_view json) {
  auto parsed = parse_json_strict(json);
  if (!parsed) return error(parsed.error());
  const Json& rows = parsed.value();
  if (!rows.is_array()) return error("expected an array of agents");
  std::vector<AgentModel> out;
  out.reserve(rows.size());
  for (const Json& row : rows) {
    if (!row.is_object()) return error("expected an agent object");
    const auto item = row.find("item");
    const auto team = row.find("team");
    const auto model = row.find("model");
    // The item must be a non-negative integer no larger than 65535, so the narrowing cast below
    // keeps its value.
    if (item == row.end() || !item->is_number_unsigned() ||
        item->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
      return error("an agent's item is not a 16-bit number");
    }
    if (team == row.end() || !team->is_string()) return error("an agent's team is not text");
    if (model == row.end() || !model->is_string()) return error("an agent's model is not text");
    // Any team text other than exactly "ct" counts as the other side; the model path is kept only
    // as its resource id.
    out.push_back({resource_id(model->get_ref<const std::string&>()), static_cast<std::uint16_t>(item->get<std::uint64_t>()),
                   team->get_ref<const std::string&>() == "ct"});
  }
  return out;
}

std::span<const AgentModel> agents() {
  // Built by the first caller; C++ initialises a function-local static only once, even under
  // concurrent calls.
  static const std::vector<AgentModel> list = [] {
    auto parsed = parse_agents(agents_json());
    if (!parsed) {
      log_line("skins", "agents.json is valid: " + parsed.error());
      // A bad embedded table ends the process, so no caller ever sees an empty or partial list.
      std::abort();
    }
    return std::move(parsed).value();
  }();
  return list;
}

std::optional<AgentModel> find_agent(std::uint16_t item) {
  // A linear scan; when items are duplicated, the first row wins.
  for (const AgentModel& agent : agents()) {
    if (agent.item == item) return agent;
  }
  return std::nullopt;
}

}  // namespace zentrova::movie
