// tickreel: inspects Counter-Strike 2 demos from the command line; every answer is JSON, one value a line.
//   tickreel info FILE      header and file info
//   tickreel events FILE    each game event (tick, event name, keys and values)
//   tickreel tables FILE    each string table with its entry count
//   tickreel classes FILE [--fields CLASS]       entity classes, or one class's fields and their types
//   tickreel entities FILE --class NAME [...]    entity fields by tick
//   tickreel rewrite --identity|--set CLASS.FIELD=VALUE IN OUT   a rewritten copy of a demo
// "tickreel --help" and "tickreel COMMAND --help" tell the details.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_args.h"
#include "rewrite_command.h"
#include "tickreel/game_event.h"
#include "tickreel/parser/parser.h"

#if __has_include("entity_commands.h")
#include "entity_commands.h"
// entity_commands.h defines this macro with the same value, and an identical redefinition is
// allowed. main uses it to choose between running `classes`/`entities` and reporting them as
// unavailable.
#define TICKREEL_HAS_ENTITY_COMMANDS 1
#endif

namespace {

using tickreel::ByteView;
using Json = nlohmann::ordered_json;

using tickreel_cli::Arguments;
using tickreel_cli::kExitOk;
using tickreel_cli::kExitUsage;
using tickreel_cli::read_arguments;
using tickreel_cli::usage_error;

// Every failure names the file it is about.
int fail(std::string_view file, const std::string& message) { return tickreel_cli::read_failed(file, message); }

// Printed on standard output for --help and "help", and on standard error when no command is given
// or the command is unknown.
constexpr const char* kOverview = R"(usage: tickreel COMMAND FILE [options]

Reads a Counter-Strike 2 demo (.dem) and prints what it holds as JSON, one value a line.

Commands:
  info      the file header (map, server, build) and the file info (length, round starts)
  events    every game event: its tick, its name and its keys
  tables    every string table with its number of entries
  classes   the entity classes, or with --fields CLASS the fields of one class and their types
  entities  the fields of the entities of one class, one line per tick
  rewrite   a copy of the demo, unchanged (--identity) or with entity fields set (--set CLASS.FIELD=VALUE)

Run "tickreel COMMAND --help" for what a command prints and its options.
Exit status: 0 done, 1 the demo could not be read ("tickreel: FILE: reason" on standard error), 2 a wrong
command line (the reason and the command's usage line on standard error).
)";

// Usage lines like this one are passed by main to usage_error when read_arguments rejects a file
// command's arguments.
constexpr const char* kInfoUsage = "usage: tickreel info FILE";
constexpr const char* kInfoHelp = R"(usage: tickreel info FILE

Prints one JSON line with the demo's file header and its file info, reading only the start of the file
and the file info that the header points to:
  {"file":"match.dem","header":{"patchVersion":14155,"serverName":"...","mapName":"de_dust2",
   "buildNum":10772,"serverStartTick":1292,...},
   "fileInfo":{"playbackTime":2.515625,"playbackTicks":161,"playbackFrames":161,"roundStartTicks":[...]}}
Header keys that the demo leaves out are left out.
)";

constexpr const char* kEventsUsage = "usage: tickreel events FILE";
constexpr const char* kEventsHelp = R"(usage: tickreel events FILE

Prints every game event of the demo as one JSON line, in the order they happened:
  {"tick":1234,"event":"player_death","keys":{"userid":3,"attacker":5,"weapon":"ak47","headshot":true}}
tick is the demo tick of the event; keys holds each key the game declared for the event with its value
(text, number or true/false). Only the game events are decoded: entities are not.
)";

constexpr const char* kTablesUsage = "usage: tickreel tables FILE";
constexpr const char* kTablesHelp = R"(usage: tickreel tables FILE

Reads the whole demo and prints each string table as it stands at the end, one JSON line each:
  {"index":0,"name":"downloadables","entries":12}
index is the table's number in the demo, entries its number of entries.
)";

// A float as the shortest decimal that reads back to it.
Json float_json(float value) {
  // 64 bytes is more than to_chars needs for the shortest form of any float.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // If formatting fails, the float itself is stored as a plain number.
  if (ec != std::errc{}) return value;
  double d = 0;
  // Parsing the shortest float text back as a double makes the JSON print that text. For example,
  // 0.1f widened directly would print as 0.100000001490116..., while "0.1" read as a double prints
  // as 0.1.
  std::from_chars(buf, end, d);
  return d;
}

// Adds the key only when the optional holds a value, which is how header and file-info fields
// absent from the demo stay out of the JSON.
template <class T>
void put(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

// A source that cannot be opened returns its own error, and the parser is never created.
tickreel::Result<std::unique_ptr<tickreel::DemoParser>> open(const std::string& path) {
  auto source = tickreel::open_file_source(path);
  if (!source) return source.take_error();
  return tickreel::open_demo_parser(std::move(source.value()));
}

// Reads only the first demo command. If that is not a file header, "header" is printed as an empty
// object rather than being treated as an error.
int run_info(const std::string& path) {
  auto parser = open(path);
  if (!parser) return fail(path, parser.error().message());
  Json out;
  out["file"] = path;
  Json header = Json::object();
  // A successful read with no command, an empty optional, also leaves the header empty.
  auto first = tickreel::read_demo_command(parser.value()->reader);
  if (!first) return fail(path, first.error().message());
  if (first.value() && first.value()->kind == static_cast<std::uint32_t>(tickreel::DemoCommandKind::FileHeader)) {
    auto h = tickreel::decode_demo_file_header(first.value()->payload);
    if (!h) return fail(path, h.error().message());
    const auto& m = h.value();
    // demo_file_stamp is written directly, not through put(), so it always appears once a header
    // is decoded.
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
  // file_info comes from the parser context as it stands after opening and this single read; any
  // part that is absent is left out.
  const auto& fi = parser.value()->context.file_info;
  Json info = Json::object();
  if (fi.playback_time) info["playbackTime"] = float_json(*fi.playback_time);
  put(info, "playbackTicks", fi.playback_ticks);
  put(info, "playbackFrames", fi.playback_frames);
  // roundStartTicks is present only when the file info carries game info and that game info has a
  // cs part.
  if (fi.game_info && fi.game_info->cs) info["roundStartTicks"] = fi.game_info->cs->round_start_ticks;
  out["fileInfo"] = info;
  std::cout << out.dump() << "\n";
  return 0;
}

// Converts the event value by its variant index. Index 1 goes through float_json so floats print
// in their shortest form, and the others convert directly.
Json event_value_json(const tickreel::EventValue& value) {
  switch (value.index()) {
    case 0: return std::get<0>(value);
    case 1: return float_json(std::get<1>(value));
    case 2: return std::get<2>(value);
    case 3: return std::get<3>(value);
    case 4: return std::get<4>(value);
    case 5: return std::get<5>(value);
  }
  // Reached when the variant matches no index above, for example when it is valueless; such a
  // value prints as null.
  return nullptr;
}

// Prints each game event at the moment the parser reports it, so lines come out in the demo's
// order while the run is still going.
class EventPrinter final : public tickreel::Observer {
 public:
  tickreel::ObserverInterests interests() const override { return tickreel::interest::kGameEvents; }
  tickreel::HookResult on_game_event(const tickreel::ParserContext& ctx, const tickreel::DemoGameEvent& event) override {
    Json line;
    line["tick"] = ctx.tick;
    line["event"] = std::string(tickreel::game_event_name(event));
    Json keys = Json::object();
    // An event id with no descriptor prints with an empty "keys" object.
    const auto it = event.descriptors->find(event.id);
    if (it != event.descriptors->end()) {
      for (const auto& key : it->second->keys) {
        // A key whose index lies past the decoded values is skipped rather than printed.
        if (key->index < event.values.size()) keys[key->name] = event_value_json(event.values[key->index]);
      }
    }
    line["keys"] = keys;
    std::cout << line.dump() << "\n";
    return {};
  }
};

// Events stream out during run_parser, so a failing demo still prints every event decoded before
// the failure.
int run_events(const std::string& path) {
  auto parser = open(path);
  if (!parser) return fail(path, parser.error().message());
  tickreel::register_observer(*parser.value(), std::make_shared<EventPrinter>());
  auto status = tickreel::run_parser(*parser.value());
  // Flushes standard output before any error line goes to standard error, so the events already
  // printed come out ahead of the error.
  std::cout.flush();
  if (!status) return fail(path, status.error().message());
  return 0;
}

// Overrides no hook and only declares interest in every string-table update. The tables are read
// from the parser context once the run ends.
class TableWatcher final : public tickreel::Observer {
 public:
  tickreel::ObserverInterests interests() const override { return tickreel::interest::kAllStringTableUpdates; }
};

int run_tables(const std::string& path) {
  auto parser = open(path);
  if (!parser) return fail(path, parser.error().message());
  tickreel::register_observer(*parser.value(), std::make_shared<TableWatcher>());
  auto status = tickreel::run_parser(*parser.value());
  if (!status) return fail(path, status.error().message());
  // Only tables as they stand at the end are printed; nothing is printed if the run fails.
  for (const auto& table : parser.value()->context.string_tables.tables) {
    Json line;
    line["index"] = table.index;
    line["name"] = table.name;
    line["entries"] = table.entries.size();
    std::cout << line.dump() << "\n";
  }
  return 0;
}


// A subcommand whose only argument is FILE. main gives it a usage line for errors, help text for
// --help, and its runner.
struct Command {
  const char* name;
  const char* usage;
  const char* help;
  int (*run)(const std::string& path);
};

// main searches this table by name before trying `rewrite`, `classes` and `entities`.
const Command kFileCommands[] = {
    {"info", kInfoUsage, kInfoHelp, run_info},
    {"events", kEventsUsage, kEventsHelp, run_events},
    {"tables", kTablesUsage, kTablesHelp, run_tables},
};

int print_help(const char* text) {
  std::cout << text;
  return kExitOk;
}

}  // namespace

// Exit status follows kExitOk and kExitUsage, and file failures take their status from
// read_failed.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kOverview;
    return kExitUsage;
  }
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "-h" || command == "--help") return print_help(kOverview);
  if (command == "help") {  // "tickreel help COMMAND" is "tickreel COMMAND --help"
    if (args.empty()) return print_help(kOverview);
    command = args[0];
    // The loop below then handles "--help" like any other argument; "tickreel help events" runs as
    // "tickreel events --help". "help rewrite" reaches run_rewrite_command, which prints its own
    // help text.
    args = {"--help"};
  }
  for (const auto& c : kFileCommands) {
    if (command != c.name) continue;
    std::string error;
    // The empty list allows no options, so anything besides FILE or --help is a usage error.
    const auto parsed = read_arguments(args, {}, error);
    if (!parsed) return usage_error(c.name, error, c.usage);
    if (parsed->help) return print_help(c.help);
    return c.run(parsed->file);
  }
  // rewrite and the entity commands read their own arguments, including --help.
  if (command == "rewrite") return run_rewrite_command(args);
#ifdef TICKREEL_HAS_ENTITY_COMMANDS
  if (command == "classes") return run_classes_command(args);
  if (command == "entities") return run_entities_command(args);
#else
  // Reported as a failure about the command name rather than as an unknown command.
  if (command == "classes" || command == "entities") return fail(command, "not available in this build");
#endif
  // Any name not matched above, "help" followed by an unknown name included, lands here.
  std::cerr << "tickreel: unknown command " << command << "\n\n" << kOverview;
  return kExitUsage;
}
