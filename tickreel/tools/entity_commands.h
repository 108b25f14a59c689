// The `classes` and `entities` subcommands of the tickreel tool.
#pragma once

#include <string>
#include <vector>

#define TICKREEL_HAS_ENTITY_COMMANDS 1

// `tickreel classes FILE [--fields CLASS]`: one JSON line per class (id, name, field count), or per field
// of one class (name and type). `args` is what follows the subcommand; returns the exit status.
int run_classes_command(const std::vector<std::string>& args);

// `tickreel entities FILE --class NAME [--field NAME]... [--ticks FIRST:LAST]`: for each tick, one JSON
// line with the chosen fields of every live entity of that class (every set field when no --field is given).
int run_entities_command(const std::vector<std::string>& args);

// Forms taking the file alone (no options).
inline int run_classes_command(const std::string& path) { return run_classes_command(std::vector<std::string>{path}); }
inline int run_entities_command(const std::string& path) { return run_entities_command(std::vector<std::string>{path}); }
