// tickreel: inspects Source 2 demos from the command line.
//   tickreel info FILE      header and file info as JSON
//   tickreel events FILE    each game event as one JSON line (tick, event name, keys and values)
//   tickreel tables FILE    each string table with its entry count, one JSON line each
//   tickreel classes FILE   classes (ids, names, serializer field counts)
//   tickreel entities FILE [options]  entity fields by tick
//   tickreel rewrite --identity|--set CLASS.FIELD=VALUE IN OUT  a rewritten copy of a demo
#include <charconv>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tickreel/game_event.h"
#include "tickreel/parser/parser.h"

#include "rewrite_command.h"

#if __has_include("entity_commands.h")
#include "entity_commands.h"
#define TICKREEL_HAS_ENTITY_COMMANDS 1
#endif

namespace {

using tickreel::ByteView;
using Json = nlohmann::ordered_json;

int fail(const std::string& message) {
  std::cerr << "tickreel: " << message << "\n";
  return 1;
}

int usage() {
  std::cerr << "usage: tickreel info|events|tables|classes FILE | tickreel entities FILE [options] | "
               "tickreel rewrite --identity|--set CLASS.FIELD=VALUE IN OUT\n";
  return 2;
}

// A float as the shortest decimal that reads back to it.
Json float_json(float value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return value;
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

template <class T>
void put(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

tickreel::Result<std::unique_ptr<tickreel::DemoParser>> open(const std::string& path) {
  auto source = tickreel::open_file_source(path);
  if (!source) return source.take_error();
  return tickreel::open_demo_parser(std::move(source.value()));
}

int run_info(const std::string& path) {
  auto parser = open(path);
  if (!parser) return fail(parser.error().message());
  Json out;
  out["file"] = path;
  Json header = Json::object();
  auto first = tickreel::read_demo_command(parser.value()->reader);
  if (!first) return fail(first.error().message());
  if (first.value() && first.value()->kind == static_cast<std::uint32_t>(tickreel::DemoCommandKind::FileHeader)) {
    auto h = tickreel::decode_demo_file_header(first.value()->payload);
    if (!h) return fail(h.error().message());
    const auto& m = h.value();
    header["demoFileStamp"] = m.demo_file_stamp;
    put(header, "patchVersion", m.patch_version);
    put(header, "serverName", m.server_name);
    put(header, "clientName", m.client_name);
    put(header, "mapName", m.map_name);
    put(header, "gameDirectory", m.game_directory);
    put(header, "fullpacketsVersion", m.fullpackets_version);
    put(header, "allowClientsideEntities", m.allow_clientside_entities);
    put(header, "allowClientsideParticles", m.allow_clientside_particles);
    put(header, "addons", m.addons);
    put(header, "demoVersionName", m.demo_version_name);
    put(header, "demoVersionGuid", m.demo_version_guid);
    put(header, "buildNum", m.build_num);
    put(header, "game", m.game);
    put(header, "serverStartTick", m.server_start_tick);
  }
  out["header"] = header;
  const auto& fi = parser.value()->context.file_info;
  Json info = Json::object();
  if (fi.playback_time) info["playbackTime"] = float_json(*fi.playback_time);
  put(info, "playbackTicks", fi.playback_ticks);
  put(info, "playbackFrames", fi.playback_frames);
  if (fi.game_info && fi.game_info->cs) info["roundStartTicks"] = fi.game_info->cs->round_start_ticks;
  out["fileInfo"] = info;
  std::cout << out.dump(2) << "\n";
  return 0;
}

Json event_value_json(const tickreel::EventValue& value) {
  switch (value.index()) {
    case 0: return std::get<0>(value);
    case 1: return float_json(std::get<1>(value));
    case 2: return std::get<2>(value);
    case 3: return std::get<3>(value);
    case 4: return std::get<4>(value);
    case 5: return std::get<5>(value);
  }
  return nullptr;
}

class EventPrinter final : public tickreel::Observer {
 public:
  tickreel::ObserverInterests interests() const override { return tickreel::interest::kGameEvents; }
  tickreel::HookResult on_game_event(const tickreel::ParserContext& ctx, const tickreel::DemoGameEvent& event) override {
    Json line;
    line["tick"] = ctx.tick;
    line["event"] = std::string(tickreel::game_event_name(event));
    Json keys = Json::object();
    const auto it = event.descriptors->find(event.id);
    if (it != event.descriptors->end()) {
      for (const auto& key : it->second->keys) {
        if (key->index < event.values.size()) keys[key->name] = event_value_json(event.values[key->index]);
      }
    }
    line["keys"] = keys;
    std::cout << line.dump() << "\n";
    return {};
  }
};

int run_events(const std::string& path) {
  auto parser = open(path);
  if (!parser) return fail(parser.error().message());
  tickreel::register_observer(*parser.value(), std::make_shared<EventPrinter>());
  auto status = tickreel::run_parser(*parser.value());
  std::cout.flush();
  if (!status) return fail(status.error().message());
  return 0;
}

class TableWatcher final : public tickreel::Observer {
 public:
  tickreel::ObserverInterests interests() const override { return tickreel::interest::kAllStringTableUpdates; }
};

int run_tables(const std::string& path) {
  auto parser = open(path);
  if (!parser) return fail(parser.error().message());
  tickreel::register_observer(*parser.value(), std::make_shared<TableWatcher>());
  auto status = tickreel::run_parser(*parser.value());
  if (!status) return fail(status.error().message());
  for (const auto& table : parser.value()->context.string_tables.tables) {
    Json line;
    line["index"] = table.index;
    line["name"] = table.name;
    line["entries"] = table.entries.size();
    std::cout << line.dump() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "info" && args.size() == 1) return run_info(args[0]);
  if (command == "events" && args.size() == 1) return run_events(args[0]);
  if (command == "tables" && args.size() == 1) return run_tables(args[0]);
  if (command == "rewrite") return run_rewrite_command(args);
#ifdef TICKREEL_HAS_ENTITY_COMMANDS
  if (command == "classes") return run_classes_command(args);
  if (command == "entities") return run_entities_command(args);
#else
  if (command == "classes" || command == "entities") return fail(command + ": not available in this build");
#endif
  return usage();
}
