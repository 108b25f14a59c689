#pragma once
// The demo writer: copies a demo command by command into a new file, byte for byte where nothing changed,
// and lets registered rewriters change commands, packet messages, string tables, instance baselines and
// entities on the way. It parses only what the rewriters' interests need, in an embedded parser whose
// state always describes the output written so far.
//
// One thread owns a writer, its parser, its output and its rewriters for the whole pass.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "string_table/rewrite.h"
#include "tickreel/error.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/byte_sink.h"
#include "tickreel/stream/byte_source.h"
#include "tickreel/writer/rewriter.h"
#include "writer/entity_edits.h"

namespace tickreel {

struct DemoWriter {
  explicit DemoWriter(std::unique_ptr<DemoParser> input, BufferedOutput out)
      : parser(std::move(input)), output(std::move(out)) {}
  DemoWriter(const DemoWriter&) = delete;
  DemoWriter& operator=(const DemoWriter&) = delete;

  std::unique_ptr<DemoParser> parser;
  BufferedOutput output;
  std::uint64_t output_position = 0;               // bytes handed to the output, header included
  std::optional<std::uint64_t> file_info_position;  // where the first file-info command was written
  std::uint32_t previous_tick = 0;
  bool apply_every_full_packet = false;  // apply every full packet's tables, not only the first one's
  // Rewrite states of the string tables, by table id; empty places have none yet.
  std::vector<std::optional<StringTableRewriteState>> string_table_states;
  std::vector<std::shared_ptr<RewriterCell>> rewriters;  // registration order
  RewriterInterests mask = 0;                             // the interests of all rewriters at registration
  EntityRewriteWork entity_work;
  Bytes message_scratch;  // the bytes of each unchanged packet message in turn
  bool ran = false;
};

// Opens the demo on `input` (magic, file info) and prepares a pass into `output`. Fails with the parser's
// errors; the output is then dropped (a file output leaves nothing).
Result<std::unique_ptr<DemoWriter>> create_demo_writer(std::unique_ptr<ByteSource> input,
                                                       std::unique_ptr<ByteSink> output,
                                                       std::size_t buffer_bytes = 8192);

std::shared_ptr<RewriterCell> register_rewriter_cell(DemoWriter& writer, std::unique_ptr<Rewriter> rewriter);

// Registers a rewriter; the writer asks rewriters in registration order.
template <class T>
RewriterHandle<T> register_rewriter(DemoWriter& writer, std::unique_ptr<T> rewriter) {
  T* value = rewriter.get();
  return RewriterHandle<T>(register_rewriter_cell(writer, std::move(rewriter)), value);
}

// The pass: every command of the input into the output, then the file-info offset at byte 8. On success
// the output is committed (a file output appears under its name); on failure it is dropped. Runs once.
Status rewrite_demo(DemoWriter& writer);

// A command exactly as read (payload still compressed when it was).
Status copy_demo_command(DemoWriter& writer, std::uint32_t kind, std::uint32_t tick, ByteView payload,
                         bool compressed);

// A command with a new payload, compressed (raw Snappy) when `compressed` is set; the bytes written.
Result<std::uint64_t> write_demo_command(BufferedOutput& output, std::uint32_t kind, std::uint32_t tick,
                                         ByteView payload, bool compressed);

}  // namespace tickreel
