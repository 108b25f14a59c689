// The writer over the real demos: passes that change nothing keep every byte, and a set field reads back
// at every tick while every other field of every entity stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "entity/entity_reader.h"
#include "entity/field_lookup.h"
#include "support/rewrite_harness.h"
#include "tickreel/writer/tool_rewriters.h"

namespace tickreel {
namespace {

// Collects the .dem files found directly in TICKREEL_DEMO_DIR and sorts them, so the test
// instances come in a stable order; a directory with no demos gives no instances at all.
std::vector<std::string> rewrite_demo_paths() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(TICKREEL_DEMO_DIR)) {
    if (e.path().extension() == ".dem") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A read failure is recorded as a test failure and yields empty bytes; callers that check reject
// those with ASSERT_FALSE(demo.empty()).
Bytes demo_bytes(const std::string& path) {
  auto bytes = read_whole_file(path);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? bytes.value() : Bytes{};
}

// Declares the given interests and inherits every other hook from Rewriter, so the writer runs the
// chosen passes with nothing asked to change.
class Asks final : public Rewriter {
 public:
  explicit Asks(RewriterInterests mask) : mask_(mask) {}
  RewriterInterests interests() const override { return mask_; }

 private:
  RewriterInterests mask_;
};

class RewriteRealDemo : public ::testing::TestWithParam<std::string> {};

// For each set of interest masks, the pass must give back exactly the input bytes, whether no
// rewriter is registered, one is, or two with different masks are.
TEST_P(RewriteRealDemo, PassesThatChangeNothingAreByteIdentical) {
  const Bytes demo = demo_bytes(GetParam());
  ASSERT_FALSE(demo.empty());
  struct Case {
    const char* what;
    std::vector<RewriterInterests> masks;
  };
  const Case cases[] = {
      {"no rewriter", {}},
      {"entities only", {0x80}},
      {"skins pass", {0x80, 0xA8}},
      {"every interest", {0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<Rewriter>> list;
    for (auto m : c.masks) list.push_back(std::make_unique<Asks>(m));
    auto run = test::rewrite_in_memory(demo, std::move(list));
    ASSERT_TRUE(run.status.ok()) << run.status.error().message();
    // Sizes are compared first so that a length mismatch gives a readable failure; the
    // whole-buffer comparison after it only reports true or false.
    ASSERT_EQ(run.output.size(), demo.size());
    EXPECT_TRUE(run.output == demo);
    // When the writer kept entity state, that state must also equal what a fresh reader builds
    // from the output.
    if (run.writer->mask & rewrite_interest::kEntities) {
      auto reader = test::read_everything(run.output);
      ASSERT_TRUE(reader);
      test::expect_same_entities(run.writer->parser->context.entity, reader->context.entity);
    }
  }
}

// Folds each byte into h by xor and then a multiply by the 64-bit FNV prime, then folds one more
// 0xFF byte, so each piece fed in leaves an end mark in the running digest: "ab" then "c" hashes
// differently from "a" then "bc".
std::uint64_t fnv(std::uint64_t h, std::string_view text) {
  for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ull;
  return (h ^ 0xFF) * 0x100000001B3ull;
}

// Every live entity at the end of every tick: its index, serial and class, a hash of all its fields but
// the watched ones, and the watched ones' values.
class EntityDump final : public Observer {
 public:
  // watched maps a class's network name to one field name, so each class has at most one watched
  // field.
  explicit EntityDump(std::map<std::string, std::string> watched) : watched_(std::move(watched)) {}
  ObserverInterests interests() const override {
    return interest::kDecodeEntities | interest::kEntityEvents | interest::kTickEnd;
  }
  // A deletion drops the row at once. Any other event only marks the index dirty, so a row is
  // rebuilt once per tick however many events it got.
  HookResult on_entity(const ParserContext&, EntityEvent event, const Entity& e) override {
    if (event == EntityEvent::Deleted) {
      rows_.erase(e.index);
    } else {
      dirty_.insert(e.index);
    }
    return {};
  }
  HookResult on_tick_end(const ParserContext& ctx) override {
    for (std::int32_t index : dirty_) {
      const Entity& e = ctx.entity.entities[static_cast<std::size_t>(index)];
      // An index marked dirty and then deleted in the same tick has index < 0 here, so it is
      // skipped and its erased row stays gone.
      if (e.index < 0) continue;
      Row row;
      row.identity = std::to_string(e.index) + "/" + std::to_string(e.serial) + "/" + e.cls->network_name;
      // Each row's field hash starts from the 64-bit FNV offset basis, the same seed the tick
      // digest uses.
      row.fields = 0xCBF29CE484222325ull;
      FieldPath path;
      walk(e.state.children, path, 0, watched_path(*e.cls), row);
      rows_[index] = std::move(row);
    }
    dirty_.clear();
    std::uint64_t digest = 0xCBF29CE484222325ull;
    std::map<std::string, std::size_t> values;
    // rows_ is ordered by index, so the digest depends on which entities live and what they hold,
    // not on the order their events came in.
    for (const auto& [index, row] : rows_) {
      digest = fnv(digest, row.identity);
      // The row's 8-byte field hash is folded into the digest as raw bytes.
      digest = fnv(digest, std::string_view(reinterpret_cast<const char*>(&row.fields), sizeof row.fields));
      // Rows whose class has no watched field, or whose watched field held no value, add nothing
      // to values.
      if (row.watched) ++values[*row.watched];
      // Counts rows over all ticks: an entity alive for 10 ticks adds 10.
      ++entities_;
    }
    ticks.push_back({ctx.tick, digest, std::move(values)});
    return {};
  }

  // One record per tick end. The defaulted equality compares tick, digest and values, which the
  // echo test relies on.
  struct Tick {
    std::uint32_t tick;
    std::uint64_t digest;                       // identities and every unwatched field of every entity
    std::map<std::string, std::size_t> values;  // watched value -> number of entities holding it
    bool operator==(const Tick&) const = default;
  };
  std::vector<Tick> ticks;
  std::size_t entity_rows() const { return entities_; }

 private:
  struct Row {
    std::string identity;
    std::uint64_t fields = 0;
    std::optional<std::string> watched;
  };
  // The watched field's path in this class, if the class has one.
  const FieldPath* watched_path(const EntityClass& cls) {
    // Results are memoised per class pointer, a miss included, so each class's lookup runs once; a
    // watched name the class lacks fails the test and is cached as no path.
    const auto known = paths_.find(&cls);
    if (known != paths_.end()) return known->second ? &*known->second : nullptr;
    std::optional<FieldPath> path;
    if (const auto w = watched_.find(cls.network_name); w != watched_.end()) {
      auto found = field_path_for_name(*cls.serializer, w->second);
      EXPECT_TRUE(found.ok());
      if (found) path = found.value();
    }
    // The pointer returned points into the map's node, which std::map never moves, so it stays
    // valid while the dump lives.
    return paths_.emplace(&cls, path).first->second ? &*paths_[&cls] : nullptr;
  }
  // Only components 0..last are compared, because the entries past last are leftovers from
  // earlier, deeper steps of walk.
  static bool same_path(const FieldPath& a, const FieldPath& b) {
    if (a.last != b.last) return false;
    for (std::uint32_t i = 0; i <= a.last; ++i) {
      if (a.components[i] != b.components[i]) return false;
    }
    return true;
  }
  // The value's variant and payload bits (floats by their pattern), and the path it sits at.
  static std::uint64_t hash_value(std::uint64_t h, const FieldPath& path, const FieldValue& v) {
    // Hashes components 0..last as raw bytes, two bytes each to match the int16_t values walk
    // stores: last = 1 hashes 4 bytes.
    h = fnv(h, std::string_view(reinterpret_cast<const char*>(path.components.data()), 2 * (path.last + 1)));
    // The alternative's index goes in as one byte, so equal payload bits under different
    // alternatives hash differently.
    const char kind = static_cast<char>(v.index());
    h = fnv(h, std::string_view(&kind, 1));
    return std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return fnv(h, x);
          } else {
            // Non-string alternatives are hashed by their object bytes, so floats and float arrays
            // compare by bit pattern rather than by numeric equality.
            return fnv(h, std::string_view(reinterpret_cast<const char*>(&x), sizeof x));
          }
        },
        v);
  }
  // Depth-first over the field-state tree. path holds each node's chain of child indices. A node
  // with a value either becomes the row's watched string or is folded into row.fields, in visit
  // order.
  void walk(const FieldStateList& list, FieldPath& path, std::uint32_t depth, const FieldPath* watched, Row& row) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const FieldState& node = list[i];
      path.components[depth] = static_cast<std::int16_t>(i);
      path.last = depth;
      if (node.value) {
        if (watched && same_path(path, *watched)) {
          row.watched = fmt_field_value(*node.value);
        } else {
          row.fields = hash_value(row.fields, path, *node.value);
        }
      }
      // Recursion stops at kFieldPathComponents levels, so path.components is never written past
      // its length.
      if (node.children.present() && depth + 1 < kFieldPathComponents) walk(node.children, path, depth + 1, watched, row);
    }
  }
  std::map<const EntityClass*, std::optional<FieldPath>> paths_;
  std::map<std::string, std::string> watched_;
  std::map<std::int32_t, Row> rows_;
  std::set<std::int32_t> dirty_;
  std::size_t entities_ = 0;
};

// An open or run failure is recorded as a test failure. The dump then holds whatever ticks were
// reached, none if opening failed.
std::shared_ptr<EntityDump> dump(const Bytes& demo, const std::map<std::string, std::string>& watched) {
  auto d = std::make_shared<EntityDump>(watched);
  auto parser = open_demo_parser(make_memory_source(demo));
  EXPECT_TRUE(parser.ok());
  if (!parser) return d;
  register_observer(*parser.value(), d);
  const Status st = run_parser(*parser.value());
  EXPECT_TRUE(st.ok()) << st.error().message();
  return d;
}

// Each assignment is written with SetFieldRewriter, and the input and output are dumped with that
// field watched. The digests must match at every tick, and every entity that held the field in the
// input must hold exactly the written value.
TEST_P(RewriteRealDemo, ASetFieldReadsBackEverywhereAndNothingElseChanges) {
  const Bytes demo = demo_bytes(GetParam());
  ASSERT_FALSE(demo.empty());
  struct Case {
    FieldAssignment assignment;
    std::string written;  // as the reader prints it
  };
  const Case cases[] = {
      {{"CCSPlayerPawn", "m_iHealth", "37"}, "Signed32(37)"},
      {{"CCSPlayerController", "m_iszPlayerName", "Zentrova tester"}, "String(\"Zentrova tester\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignment.class_name + "." + c.assignment.field);
    // Watching the assigned field keeps it out of the digest, so equal digests prove every other
    // field unchanged.
    const std::map<std::string, std::string> watched = {{c.assignment.class_name, c.assignment.field}};
    auto run = test::rewrite_in_memory(
        demo, test::rewriters(std::make_unique<SetFieldRewriter>(std::vector<FieldAssignment>{c.assignment})));
    ASSERT_TRUE(run.status.ok()) << run.status.error().message();

    const auto before = dump(demo, watched);
    const auto after = dump(run.output, watched);
    ASSERT_EQ(before->ticks.size(), after->ticks.size());
    // Guards against a demo too small to prove anything: more than 1000 entity rows over all
    // ticks.
    ASSERT_GT(before->entity_rows(), 1000u);
    std::size_t changed_somewhere = 0;
    for (std::size_t i = 0; i < before->ticks.size(); ++i) {
      const auto& b = before->ticks[i];
      const auto& a = after->ticks[i];
      ASSERT_EQ(a.tick, b.tick);
      ASSERT_EQ(a.digest, b.digest) << "tick " << b.tick;  // every other field of every entity
      std::size_t holders = 0;
      // Example: input values {"Signed32(100)": 8, "Signed32(37)": 2} give holders 10 and add 8 to
      // changed_somewhere; the output must then be exactly {"Signed32(37)": 10}.
      for (const auto& [value, count] : b.values) {
        holders += count;
        if (value != c.written) changed_somewhere += count;
      }
      // Every entity of the class holds the new value at every tick.
      ASSERT_EQ(a.values.size(), holders == 0 ? 0u : 1u) << "tick " << b.tick;
      if (holders) {
        EXPECT_EQ(a.values.begin()->first, c.written) << "tick " << b.tick;
        EXPECT_EQ(a.values.begin()->second, holders) << "tick " << b.tick;
      }
    }
    EXPECT_GT(changed_somewhere, 0u);  // the input held other values: the test changed something

    // The writer's own entity state must also equal what a reader builds from the rewritten bytes.
    auto reader = test::read_everything(run.output);
    ASSERT_TRUE(reader);
    test::expect_same_entities(run.writer->parser->context.entity, reader->context.entity);
  }
}

// Writes every value of every entity and baseline, and every string-table entry, again as it came: every
// encoder against every real value. Everything reads back the same, though most of the bits were written anew.
class Echo final : public Rewriter {
 public:
  RewriterInterests interests() const override { return rewrite_interest::kAll; }
  // Returning the current value rather than nullopt has the writer encode each field again, which
  // is what the byte-level checks below exercise.
  std::optional<FieldValue> rewrite_field_value(const ParserContext&, EntityEvent, const Entity&, std::string_view,
                                                const FieldValue& current) override {
    ++values;
    return current;
  }
  Status rewrite_string_table_entry(const ParserContext&, std::uint32_t, std::string_view,
                                    rewrite::StringTableEntry& entry) override {
    // Marking the entry changed without altering it has the writer write it out again.
    entry.changed = true;
    ++entries;
    return Status::success();
  }
  std::size_t values = 0, entries = 0;
};

TEST_P(RewriteRealDemo, EchoingEveryValueAndEntryChangesNoValue) {
  const Bytes demo = demo_bytes(GetParam());
  auto echo = std::make_unique<Echo>();
  // The raw pointer is taken before the unique_ptr is moved into the pass, so the counts can be
  // read after the run.
  Echo* counts = echo.get();
  auto run = test::rewrite_in_memory(demo, test::rewriters(std::move(echo)));
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_GT(counts->values, 10000u);
  EXPECT_GT(counts->entries, 100u);
  // An empty watched map makes each tick's digest cover every field of every entity.
  const auto before = dump(demo, {});
  const auto after = dump(run.output, {});
  ASSERT_EQ(before->ticks.size(), after->ticks.size());
  // Whole Tick records must match: tick number, digest and (empty) watched values; i is printed on
  // failure.
  for (std::size_t i = 0; i < before->ticks.size(); ++i) ASSERT_EQ(before->ticks[i], after->ticks[i]) << i;
  auto reader = test::read_everything(run.output);
  ASSERT_TRUE(reader);
  test::expect_same_entities(run.writer->parser->context.entity, reader->context.entity);
  test::expect_same_string_tables(run.writer->parser->context.string_tables, reader->context.string_tables);
  // Every table holds what it held; the baselines hold the same values (binary blocks come back as the
  // text the reader made of them, so the bytes may differ).
  auto original = test::read_everything(demo);
  ASSERT_TRUE(original);
  auto& tables = original->context.string_tables;
  // .value() requires the demo to have an instancebaseline table.
  const std::size_t baselines = string_table_by_name(tables, "instancebaseline").value()->index;
  // The original baseline table is moved out and the echoed one copied into its slot, so the next
  // comparison checks every other table exactly while baselines are compared by decoded values
  // instead.
  StringTable kept = std::move(tables.tables[baselines]);
  tables.tables[baselines] = reader->context.string_tables.tables[baselines];
  test::expect_same_string_tables(tables, reader->context.string_tables);
  const StringTable& echoed = reader->context.string_tables.tables[baselines];
  ASSERT_EQ(kept.entries.size(), echoed.entries.size());
  EntityDecoder decoder = new_entity_decoder();
  std::size_t compared = 0;
  for (std::size_t i = 0; i < kept.entries.size(); ++i) {
    // Entries whose key gives a negative class id, and entries without user data, are skipped.
    const std::int32_t class_id = class_id_from_key(kept.entries[i].key);
    if (class_id < 0 || !kept.entries[i].user_data) continue;
    const Serializer& serializer = *original->context.entity.classes.at(static_cast<std::size_t>(class_id))->serializer;
    FieldState a, b;
    SliceReader ra(*kept.entries[i].user_data), rb(*echoed.entries[i].user_data);
    // Both blobs are decoded with the same class serializer, so any difference in encoding that
    // keeps the values shows up as equal states.
    ASSERT_TRUE(read_entity_fields(decoder, ra, serializer, a).ok());
    ASSERT_TRUE(read_entity_fields(decoder, rb, serializer, b).ok());
    test::expect_same_state(a, b, "baseline " + kept.entries[i].key);
    ++compared;
  }
  // At least 21 baselines must actually have been compared.
  EXPECT_GT(compared, 20u);
}

// Each instance is named by its demo file's stem, so "x.dem" runs as
// RewriteRealDemos/RewriteRealDemo.<test>/x; stems must therefore be valid test-name characters.
INSTANTIATE_TEST_SUITE_P(RewriteRealDemos, RewriteRealDemo, ::testing::ValuesIn(rewrite_demo_paths()),
                         [](const auto& info) { return std::filesystem::path(info.param).stem().string(); });

}  // namespace
}  // namespace tickreel
