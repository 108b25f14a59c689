/*
 * Runs the `rewrite` subcommand: it reads the command line, opens IN as a byte source and OUT as
 * an output file, and builds a demo writer over both. One rewriter is registered with the writer:
 * the identity one, or a SetFieldRewriter holding every --set assignment. rewrite_demo then runs
 * the copy, and the only success output is one JSON line. A bad command line, including a --set
 * value that its field rejects during the run, goes through usage() and exits with kExitUsage. A
 * failure to read or write goes through fail().
 */
#include "rewrite_command.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli_args.h"
#include "tickreel/stream/byte_sink.h"
#include "tickreel/stream/byte_source.h"
#include "tickreel/writer/demo_writer.h"
#include "tickreel/writer/tool_rewriters.h"

namespace {

using namespace tickreel;

// The one-line form that usage() appends in parentheses to every command-line error.
constexpr const char* kUsage = "usage: tickreel rewrite --identity IN OUT | tickreel rewrite --set CLASS.FIELD=VALUE "
                               "[--set CLASS.FIELD=VALUE ...] IN OUT";
constexpr const char* kHelp = R"(usage: tickreel rewrite --identity IN OUT
       tickreel rewrite --set CLASS.FIELD=VALUE [--set CLASS.FIELD=VALUE ...] IN OUT

Writes a copy of the demo IN to OUT, one command after the other: byte for byte where nothing changed,
encoded again where something did.
  --identity  asks for everything the writer can offer and changes nothing: OUT is IN, byte for byte.
  --set       sets the field of every entity of the class, at every tick, and in the class's instance
              baseline: CLASS is the entity class (as "tickreel classes" lists it), FIELD the dotted field
              name, VALUE true/false, a number, comma-separated numbers for vectors and angles, or text.
Prints one JSON line: {"input":IN,"output":OUT,"bytes":N} (with --set also "valuesSet", the values written).
OUT appears only when the whole copy is written; on any failure nothing is left there.
Exit status: 0 done, 1 the demo could not be read or written ("tickreel: FILE: reason" on standard error),
2 a wrong command line, a --set VALUE that its field cannot take included (the reason and the usage).
)";

// The file named is IN for read and writer failures and OUT when the output file cannot be
// created.
int fail(std::string_view file, const std::string& message) { return tickreel_cli::read_failed(file, message); }

// A wrong command line, on one line: the reason and the usage.
int usage(const std::string& reason) {
  std::cerr << "tickreel rewrite: " << reason << " (" << kUsage << ")\n";
  return tickreel_cli::kExitUsage;
}

// Rebuilds the text of a --set argument for error messages; class "Foo", field "m_x" and value "3"
// give "Foo.m_x=3".
std::string assignment_text(const FieldAssignment& a) { return a.class_name + "." + a.field + "=" + a.value; }

}  // namespace

int run_rewrite_command(const std::vector<std::string>& args) {
  bool identity = false;
  std::vector<FieldAssignment> assignments;
  std::vector<std::string> files;
  // Options and files may come in any order. The first error found returns at once, so a bad --set
  // placed before --help reports that error instead of printing help.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      std::cout << kHelp;
      return 0;
    }
    if (args[i] == "--identity") {
      identity = true;
    } else if (args[i] == "--set") {
      // --set always takes the next argument as its value, even one that starts with '-'.
      if (i + 1 >= args.size()) return usage("--set needs a value");
      auto assignment = parse_field_assignment(args[++i]);
      if (!assignment) return usage("--set " + args[i] + ": " + assignment.error().message());
      assignments.push_back(std::move(assignment.value()));
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return usage("unknown option " + args[i]);
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() != 2) return usage("IN and OUT are needed");
  // True when both modes are given or neither is; "--identity --set A.b=1" gives true == true, and
  // no mode at all gives false == false.
  if (identity == !assignments.empty()) return usage("either --identity or --set");
  const std::string& in = files[0];
  const std::string& out = files[1];

  auto source = open_file_source(in);
  if (!source) return fail(in, source.error().message());
  auto sink = create_output_file(out);
  if (!sink) return fail(out, sink.error().message());
  auto writer = create_demo_writer(std::move(source.value()), std::move(sink.value()));
  if (!writer) return fail(in, writer.error().message());

  // The setter's handle is kept so that, after the run, it can report a rejected assignment or the
  // values written. The identity rewriter's handle is not needed.
  std::optional<RewriterHandle<SetFieldRewriter>> setter;
  if (identity) {
    register_rewriter(*writer.value(), std::make_unique<IdentityRewriter>());
  } else {
    setter = register_rewriter(*writer.value(), std::make_unique<SetFieldRewriter>(std::move(assignments)));
  }
  // Only the setter can report a rejection. With --identity every failure of the run is blamed on
  // IN.
  if (auto st = rewrite_demo(*writer.value()); !st) {
    // A value that its field cannot take is a wrong command line, not a fault of the demo.
    if (const FieldAssignment* rejected = setter ? setter->read()->rejected() : nullptr) {
      return usage("--set " + assignment_text(*rejected) + ": " + st.error().message());
    }
    return fail(in, st.error().message());
  }
  // The byte count is read before reset() destroys the writer.
  const std::uint64_t bytes = writer.value()->output_position;
  writer.value().reset();

  nlohmann::ordered_json line;
  line["input"] = in;
  line["output"] = out;
  line["bytes"] = bytes;
  if (setter) line["valuesSet"] = setter->read()->values_set();
  std::cout << line.dump() << "\n";
  return 0;
}
