// The rewrite pass over small forged demos: command hooks and how their answers combine, command writing,
// the file-info offset, refused input, and the output file that appears only when the pass succeeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "support/failing_source.h"
#include "support/rewrite_harness.h"
#include "support/wire_builder.h"
#include "tickreel/stream/seekable_reader.h"

namespace tickreel {
namespace {

using test::DemoBuilder;
using test::Wire;
using test::bytes_of;

// Kind given to the plain text commands in these demos; it is matched by drop_kind and
// replace_kind.
constexpr std::uint32_t kConsole = 9;

struct Command {
  std::uint32_t kind;  // with the compression bit
  std::uint32_t tick;
  Bytes payload;       // as stored
};

// The commands of a demo file, as stored.
std::vector<Command> commands_of(const Bytes& demo) {
  std::vector<Command> out;
  // Skips the 16 header bytes; the file-info offset sits at bytes 8 to 11 of them.
  std::size_t i = 16;
  // Little-endian base-128 varint of up to 5 bytes; e.g. 0x85 0x01 reads as 5 + (1 << 7) = 133.
  auto varint = [&]() {
    std::uint32_t v = 0;
    for (int k = 0; k < 5 && i < demo.size(); ++k) {
      const std::uint8_t b = demo[i++];
      v |= std::uint32_t{b & 0x7Fu} << (7 * k);
      if (!(b & 0x80)) break;
    }
    return v;
  };
  // Walks kind, tick and size varints then the payload until the data ends, keeping the
  // compression bit in kind.
  while (i < demo.size()) {
    Command c;
    c.kind = varint();
    c.tick = varint();
    const std::uint32_t size = varint();
    c.payload.assign(demo.begin() + static_cast<std::ptrdiff_t>(i), demo.begin() + static_cast<std::ptrdiff_t>(i + size));
    i += size;
    out.push_back(std::move(c));
  }
  return out;
}

// Little-endian 32-bit value at bytes 8 to 11; e.g. 0x1E 0x00 0x00 0x00 reads as 30.
std::uint32_t header_offset(const Bytes& demo) {
  return std::uint32_t{demo[8]} | std::uint32_t{demo[9]} << 8 | std::uint32_t{demo[10]} << 16 |
         std::uint32_t{demo[11]} << 24;
}

// finish adds a kind-2 command after these four, which the tests treat as the file info the header
// points at, so commands_of sees five commands.
Bytes small_demo() {
  DemoBuilder demo;
  demo.command(1, 0, Wire{}.str(1, "PBDEMS_v2").bytes);
  demo.command(kConsole, 1, bytes_of("a"));
  demo.command(kConsole, 2, bytes_of("compressed command text, compressed command text"), true);
  demo.command(0, 3, {});
  return demo.finish();
}

// Records what it is asked and answers from a script.
class Scripted final : public Rewriter {
 public:
  explicit Scripted(RewriterInterests mask) : mask(mask) {}
  // Counted through a mutable field because interests is const.
  RewriterInterests interests() const override {
    ++interest_calls;
    return mask;
  }
  Result<RewriteOutcome> rewrite_command(const ParserContext&, std::uint32_t, std::uint32_t kind,
                                         ByteView payload) override {
    seen.push_back(std::to_string(kind) + ":" + std::string(as_text(payload)));
    if (kind == drop_kind) return RewriteOutcome::dropped();
    if (kind == replace_kind) return RewriteOutcome::replaced(bytes_of(replacement));
    return RewriteOutcome::unchanged();
  }
  Result<RewriteOutcome> rewrite_string_tables(const ParserContext&, std::uint32_t, CDemoStringTables& m) override {
    seen.push_back("tables");
    // Modified edits the message in place; the tests expect the new name to be written even though
    // no bytes are returned.
    if (tables_answer == RewriteOutcome::Kind::Modified) m.tables.at(0).table_name = "renamed";
    if (tables_answer == RewriteOutcome::Kind::Replaced) {
      CDemoStringTables other;
      other.tables.emplace_back().table_name = "replacement";
      return RewriteOutcome::replaced(encode_message(other));
    }
    // Unchanged, Modified and Dropped all return with empty bytes.
    return RewriteOutcome{tables_answer, {}};
  }

  RewriterInterests mask;
  mutable int interest_calls = 0;
  std::uint32_t drop_kind = 99, replace_kind = 99;
  std::string replacement;
  RewriteOutcome::Kind tables_answer = RewriteOutcome::Kind::Unchanged;
  std::vector<std::string> seen;
};

TEST(RewritePass, NoRewritersCopyEveryCommandAndPointTheHeaderAtTheFileInfo) {
  const Bytes demo = small_demo();
  auto run = test::rewrite_in_memory(demo, {});
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  // With no rewriters the output is byte-for-byte the input, and the write position ends at its
  // size.
  EXPECT_EQ(run.output, demo);
  EXPECT_EQ(run.writer->output_position, demo.size());
}

TEST(RewritePass, ReplacementsChainAndAreWrittenWithTheSourcesCompression) {
  const Bytes demo = small_demo();
  auto first = std::make_unique<Scripted>(rewrite_interest::kCommands);
  auto second = std::make_unique<Scripted>(rewrite_interest::kCommands);
  first->replace_kind = kConsole;
  first->replacement = "bb";
  second->replace_kind = kConsole;
  second->replacement = "ccc";
  Scripted* seen_by_second = second.get();
  auto run = test::rewrite_in_memory(demo, test::rewriters(std::move(first), std::move(second)));
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  // The second rewriter sees the first one's bytes; its own are written.
  EXPECT_EQ(seen_by_second->seen[1], "9:bb");
  const auto out = commands_of(run.output);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1].kind, kConsole);
  EXPECT_EQ(out[1].payload, bytes_of("ccc"));
  // The compressed source command stays compressed: kind keeps bit 0x40 and the payload is snappy
  // data of the final "ccc".
  EXPECT_EQ(out[2].kind, kConsole | 0x40);
  EXPECT_EQ(snappy_inflate(out[2].payload).value(), bytes_of("ccc"));
  // Unchanged commands keep their bytes; the header points at the moved file info.
  const auto in = commands_of(demo);
  EXPECT_EQ(out[0].payload, in[0].payload);
  EXPECT_EQ(out[4].kind, 2u);
  // The file info is last, so the offset is the size minus its 3 one-byte varints and its payload.
  EXPECT_EQ(header_offset(run.output), run.output.size() - (3 + out[4].payload.size()));
  auto reparsed = open_demo_parser(make_memory_source(run.output));
  EXPECT_TRUE(reparsed.ok());
}

TEST(RewritePass, ADroppedCommandIsGoneAndLaterRewritersAreNotAsked) {
  const Bytes demo = small_demo();
  auto first = std::make_unique<Scripted>(rewrite_interest::kCommands);
  auto second = std::make_unique<Scripted>(rewrite_interest::kCommands);
  first->drop_kind = kConsole;
  Scripted* later = second.get();
  auto run = test::rewrite_in_memory(demo, test::rewriters(std::move(first), std::move(second)));
  ASSERT_TRUE(run.status.ok());
  // A dropped command is not passed on, so the second rewriter never sees a console command.
  for (const auto& s : later->seen) EXPECT_NE(s.substr(0, 2), "9:");
  const auto out = commands_of(run.output);
  // Five commands minus the two console ones.
  ASSERT_EQ(out.size(), 3u);
  for (const auto& c : out) EXPECT_NE(c.kind & ~0x40u, kConsole);
}

TEST(RewritePass, DroppingTheFileInfoLeavesTheHeaderAsItWas) {
  const Bytes demo = small_demo();
  auto r = std::make_unique<Scripted>(rewrite_interest::kCommands);
  r->drop_kind = 2;
  auto run = test::rewrite_in_memory(demo, test::rewriters(std::move(r)));
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(header_offset(run.output), header_offset(demo));
  EXPECT_FALSE(run.writer->file_info_position.has_value());
  // The output stops where the file info stood, which is the old offset, so the header needs no
  // change.
  EXPECT_EQ(run.output.size(), header_offset(demo));
}

TEST(RewritePass, OnlyTheFirstFileInfoIsRecorded) {
  DemoBuilder demo;
  demo.command(kConsole, 1, bytes_of("a"));
  demo.command(2, 0, Wire{}.u(2, 100).bytes);
  Bytes bytes = demo.finish();  // a second file info at the end; the header points there
  auto r = std::make_unique<Scripted>(rewrite_interest::kCommands);
  r->replace_kind = kConsole;
  r->replacement = "longer text";
  auto run = test::rewrite_in_memory(bytes, test::rewriters(std::move(r)));
  ASSERT_TRUE(run.status.ok());
  // 16 header bytes, 3 one-byte varints and the 11 bytes of "longer text" put the first kind-2
  // command at 30; the one finish appends later is not recorded.
  EXPECT_EQ(header_offset(run.output), 16u + 3 + 11);  // right after the rewritten console command
}

TEST(RewritePass, InterestsAreAskedBeforeEveryCall) {
  const Bytes demo = small_demo();
  // Interests 0: asked for nothing else, and everything copied.
  auto idle = std::make_unique<Scripted>(0);
  Scripted* idle_seen = idle.get();
  // Registered with commands, answering 0 afterwards: asked according to its current answer.
  auto quits = std::make_unique<Scripted>(rewrite_interest::kCommands);
  Scripted* quits_seen = quits.get();
  auto writer = create_demo_writer(make_memory_source(demo), make_memory_sink(std::make_shared<Bytes>()));
  ASSERT_TRUE(writer.ok());
  register_rewriter(*writer.value(), std::move(idle));
  register_rewriter(*writer.value(), std::move(quits));
  quits_seen->mask = 0;
  // The writer's mask combines the answers given at registration, so the later 0 from quits does
  // not change it.
  EXPECT_EQ(writer.value()->mask, rewrite_interest::kCommands);
  ASSERT_TRUE(rewrite_demo(*writer.value()).ok());
  EXPECT_TRUE(idle_seen->seen.empty());
  // Before each command the current answer 0 is used, so neither rewriter sees any command.
  EXPECT_TRUE(quits_seen->seen.empty());
  EXPECT_GE(quits_seen->interest_calls, 5);  // once at registration, then before every command
}

TEST(RewritePass, TheStringTableHookAnswers) {
  CDemoStringTables tables;
  tables.tables.emplace_back().table_name = "userinfo";
  Bytes packet;
  {
    Wire full;
    // A full packet holding the same snapshot and a packet whose data is 0x12 0x34.
    full.msg(1, Wire{}.raw(encode_message(tables)));
    full.msg(2, Wire{}.blob(3, Bytes{0x12, 0x34}));
    packet = full.bytes;
  }
  DemoBuilder demo;
  demo.command(6, 0, encode_message(tables), true);
  demo.command(13, 1, packet);
  const Bytes bytes = demo.finish();
  struct Case {
    RewriteOutcome::Kind answer;
    std::optional<std::string> table;  // the name in both rewritten snapshots; nullopt: command / snapshot gone
  };
  const Case cases[] = {{RewriteOutcome::Kind::Unchanged, "userinfo"},
                        {RewriteOutcome::Kind::Modified, "renamed"},
                        {RewriteOutcome::Kind::Replaced, "replacement"},
                        {RewriteOutcome::Kind::Dropped, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    auto r = std::make_unique<Scripted>(rewrite_interest::kStringTables);
    r->tables_answer = c.answer;
    auto run = test::rewrite_in_memory(bytes, test::rewriters(std::move(r)));
    ASSERT_TRUE(run.status.ok()) << run.status.error().message();
    // Only an unchanged answer must leave the file byte-identical; the others re-encode the
    // snapshot.
    if (c.answer == RewriteOutcome::Kind::Unchanged) {
      EXPECT_EQ(run.output, bytes);
    }
    const auto out = commands_of(run.output);
    const Command* snapshot = nullptr;
    const Command* full = nullptr;
    for (const auto& cmd : out) {
      if ((cmd.kind & ~0x40u) == 6) snapshot = &cmd;
      if ((cmd.kind & ~0x40u) == 13) full = &cmd;
    }
    ASSERT_TRUE(full);
    auto full_packet = decode_demo_full_packet(full->payload);
    ASSERT_TRUE(full_packet.ok());
    ASSERT_TRUE(full_packet.value().packet);
    // The packet data survives every answer; only the snapshot part changes.
    EXPECT_EQ(*full_packet.value().packet->data, (Bytes{0x12, 0x34}));
    if (!c.table) {
      EXPECT_FALSE(snapshot);                              // the whole command
      EXPECT_FALSE(full_packet.value().string_table);      // only the snapshot of the full packet
      continue;
    }
    ASSERT_TRUE(snapshot);
    // The compressed snapshot is written compressed again.
    EXPECT_EQ(snapshot->kind, 6u | 0x40u);
    auto decoded = decode_demo_string_tables(snappy_inflate(snapshot->payload).value());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().tables.at(0).table_name, c.table);
    EXPECT_EQ(full_packet.value().string_table->tables.at(0).table_name, c.table);
  }
}

// Input that would make the pass write what the input does not hold fails it instead.
TEST(RewritePass, BrokenInputFailsThePass) {
  const Bytes good = small_demo();
  struct Case {
    const char* what;
    Bytes demo;
    std::string message;
  };
  Bytes kind20 = DemoBuilder{}.command(kConsole, 1, bytes_of("a")).finish();
  // Inserts a command right after the header whose kind varint 0x54 is 84 = 0x40 | 20, with tick 0
  // and size 0.
  kind20.insert(kind20.begin() + 16, {0x54, 0x00, 0x00});
  // Shifts the file-info offset by the 3 inserted bytes so only the kind is wrong.
  kind20[8] += 3;  // the file info moved with it
  Bytes cut_payload = good;
  // Tick 5, size 9, then only 2 payload bytes before the end.
  cut_payload.insert(cut_payload.end(), {kConsole, 0x05, 0x09, 'a', 'b'});  // 9 bytes announced, 2 there
  Bytes cut_header = good;
  // 0x85 has its continuation bit set and nothing follows.
  cut_header.insert(cut_header.end(), {kConsole, 0x85});  // the tick's varint never ends
  // Marked compressed, with bytes that snappy rejects.
  Bytes bad_compression = DemoBuilder{}.command(kConsole | 0x40, 1, Bytes{0x05, 0xFF, 0xFF, 0xFF}).finish();
  const Case cases[] = {
      {"kind 20", kind20, "unknown enumeration value 20"},
      {"payload cut off", cut_payload, "Malformed demo data: command payload cut off by the end of the file"},
      {"header cut off", cut_header, "Malformed demo data: command header cut off by the end of the file"},
      {"bad compression", bad_compression, "snappy: corrupt input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = test::rewrite_in_memory(c.demo, test::rewriters(std::make_unique<Scripted>(rewrite_interest::kCommands)));
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error().message(), c.message);
  }
}

// A read that fails is not the end of the demo: the pass fails instead of writing a copy cut short.
TEST(RewritePass, AFailedReadFailsThePass) {
  DemoBuilder demo;
  // The 150000-byte payload reaches past both offsets given to FailingSource, and a command
  // follows it.
  demo.command(kConsole, 1, Bytes(150000, 'x'));
  demo.command(kConsole, 2, bytes_of("after"));
  const Bytes bytes = demo.finish();
  auto writer = create_demo_writer(std::make_unique<test::FailingSource>(bytes, 100000, 140000),
                                   make_memory_sink(std::make_shared<Bytes>()));
  ASSERT_TRUE(writer.ok()) << writer.error().message();
  const Status st = rewrite_demo(*writer.value());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "IO error: Input/output error");
}

TEST(RewritePass, RunsOnce) {
  auto writer = create_demo_writer(make_memory_source(small_demo()), make_memory_sink(std::make_shared<Bytes>()));
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(rewrite_demo(*writer.value()).ok());
  // A writer runs its pass once; the second call fails.
  EXPECT_FALSE(rewrite_demo(*writer.value()).ok());
}

// A fresh directory per instance, named from the process id and a per-process counter, removed
// with its contents on destruction; entries counts what is left inside it.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("tickreel_rewrite_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return (path_ / name).string(); }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// The commands rewriter answers unchanged, so a successful pass copies the input; an error
// creating the sink or the writer is returned before any pass runs.
Status rewrite_file(const Bytes& input, const std::string& out) {
  auto sink = create_output_file(out);
  if (!sink) return sink.take_error();
  auto writer = create_demo_writer(make_memory_source(input), std::move(sink.value()));
  if (!writer) return writer.take_error();
  register_rewriter(*writer.value(), std::make_unique<Scripted>(rewrite_interest::kCommands));
  return rewrite_demo(*writer.value());
}

// The output appears under its name only when the whole pass succeeds; a failed pass leaves nothing, and a
// file already there stays as it was.
TEST(RewritePass, TheOutputFileAppearsOnlyOnSuccess) {
  TempDir dir;
  const std::string out = dir.file("out.dem");
  ASSERT_TRUE(rewrite_file(small_demo(), out).ok());
  EXPECT_EQ(read_whole_file(out).value(), small_demo());
  EXPECT_EQ(dir.entries(), 1u);

  Bytes broken = small_demo();
  // 9 bytes announced, only 'a' there.
  broken.insert(broken.end(), {kConsole, 0x05, 0x09, 'a'});
  const std::string fresh = dir.file("fresh.dem");
  EXPECT_FALSE(rewrite_file(broken, fresh).ok());
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(dir.entries(), 1u);  // no temporary file left behind

  // A failed pass over an existing file leaves its earlier contents.
  EXPECT_FALSE(rewrite_file(broken, out).ok());
  EXPECT_EQ(read_whole_file(out).value(), small_demo());
  EXPECT_EQ(dir.entries(), 1u);

  EXPECT_FALSE(rewrite_file(Bytes{'n', 'o', 't'}, fresh).ok());  // not a demo: fails when the writer opens
  EXPECT_EQ(dir.entries(), 1u);
  // The parent directory does not exist, so creating the file fails.
  EXPECT_FALSE(create_output_file(dir.file("missing/out.dem")).ok());
}

// A raised cancel flag is seen before the next command: the pass fails and leaves no file.
TEST(RewritePass, ACancelEndsThePassBeforeTheNextCommand) {
  class CancelsAt final : public Rewriter {
   public:
    CancelsAt(std::atomic<bool>& flag, int at, int& calls) : flag_(flag), at_(at), calls_(calls) {}
    RewriterInterests interests() const override { return rewrite_interest::kCommands; }
    Result<RewriteOutcome> rewrite_command(const ParserContext&, std::uint32_t, std::uint32_t, ByteView) override {
      // Raises the flag during the at-th command hook; later commands must not be offered.
      if (++calls_ == at_) flag_ = true;
      return RewriteOutcome::unchanged();
    }

   private:
    std::atomic<bool>& flag_;
    int at_;
    int& calls_;
  };
  TempDir dir;
  // At 1 and 2 the flag is raised mid-demo; 1000 exceeds the command count, so it never is.
  for (int at : {1, 2, 1000}) {
    SCOPED_TRACE(at);
    const std::string out = dir.file("out.dem");
    std::atomic<bool> flag{false};
    int calls = 0;
    auto sink = create_output_file(out);
    ASSERT_TRUE(sink.ok());
    auto writer = create_demo_writer(make_memory_source(small_demo()), std::move(sink.value()));
    ASSERT_TRUE(writer.ok());
    // The flag lives for the whole loop iteration, so it outlasts the pass that reads it.
    writer.value()->cancel = &flag;
    register_rewriter(*writer.value(), std::make_unique<CancelsAt>(flag, at, calls));
    const Status status = rewrite_demo(*writer.value());
    if (at == 1000) {  // never raised: the whole demo
      ASSERT_TRUE(status.ok()) << status.error().message();
      EXPECT_GT(calls, 2);
      EXPECT_EQ(read_whole_file(out).value(), small_demo());
      std::filesystem::remove(out);
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "IO error: the rewrite was cancelled");
    // The command being handled when the flag rose is the last one offered.
    EXPECT_EQ(calls, at);
    EXPECT_FALSE(std::filesystem::exists(out));
    // Nothing is left in the directory, not even a temporary file.
    EXPECT_EQ(dir.entries(), 0u);
  }
}

}  // namespace
}  // namespace tickreel
