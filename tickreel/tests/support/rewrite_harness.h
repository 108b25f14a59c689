/*
 * Runs the writer over an in-memory demo with a given list of rewriters and keeps the writer
 * beside its status and output bytes. A test can then read that output back with read_everything
 * and compare the writer's entity and string-table state with the reader's. KeepEverything makes
 * the reader decode entities and apply every string-table update, so both sides hold full state.
 * The comparisons walk field-state trees and tag each mismatch with where it was found, such as
 * "slot 5/2/0".
 */
#pragma once
// Running the writer in memory and comparing what it keeps with what the reader builds from its output.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "entity/field_lookup.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/byte_sink.h"
#include "tickreel/writer/demo_writer.h"

namespace tickreel::test {

// Result of one pass. On a failed writer creation only status is set: output stays empty and
// writer null. Otherwise writer stays alive so its tables can be inspected after the run.
struct RewriteRun {
  Status status;
  Bytes output;
  std::unique_ptr<DemoWriter> writer;
};

// Runs one pass over `input` with the rewriters in order.
inline RewriteRun rewrite_in_memory(const Bytes& input, std::vector<std::unique_ptr<Rewriter>> rewriters) {
  RewriteRun run;
  // Shared between the sink and this function, so the bytes can still be read here after
  // rewrite_demo has finished writing through the sink.
  auto out = std::make_shared<Bytes>();
  auto writer = create_demo_writer(make_memory_source(input), make_memory_sink(out));
  if (!writer) {
    run.status = writer.take_error();
    return run;
  }
  // Rewriters are registered in vector order; each element is moved out, so the vector is left
  // holding nulls.
  for (auto& r : rewriters) register_rewriter(*writer.value(), std::move(r));
  run.status = rewrite_demo(*writer.value());
  run.writer = std::move(writer.value());
  // Copied after the run whatever the status, so a failed pass still returns whatever the sink had
  // received.
  run.output = *out;
  return run;
}

// Packs unique_ptrs of different Rewriter subclasses into one vector in argument order; a fold
// over push_back is used because an initializer_list cannot hold move-only pointers.
template <class... R>
std::vector<std::unique_ptr<Rewriter>> rewriters(std::unique_ptr<R>... r) {
  std::vector<std::unique_ptr<Rewriter>> out;
  (out.push_back(std::move(r)), ...);
  return out;
}

// Only declares interests and overrides no hook; registering it is what makes the reader keep
// complete entity and string-table state.
class KeepEverything final : public Observer {
 public:
  ObserverInterests interests() const override {
    return interest::kDecodeEntities | interest::kAllStringTableUpdates;
  }
};

// The reader's whole run over a demo, with every entity and every string-table update applied.
inline std::unique_ptr<DemoParser> read_everything(const Bytes& demo, std::shared_ptr<Observer> extra = nullptr) {
  auto parser = open_demo_parser(make_memory_source(demo));
  EXPECT_TRUE(parser.ok()) << parser.error().message();
  // EXPECT_TRUE records the failure but carries on, so a null return tells the caller the demo did
  // not open.
  if (!parser) return nullptr;
  register_observer(*parser.value(), std::make_shared<KeepEverything>());
  if (extra) register_observer(*parser.value(), extra);
  // A failed run is recorded as a test failure, but the parser is still returned so its partial
  // state can be compared.
  const Status st = run_parser(*parser.value());
  EXPECT_TRUE(st.ok()) << st.error().message();
  return std::move(parser.value());
}

// Values are compared through fmt_field_value text. `where` grows by "/i" at each child level,
// e.g. "slot 3" then "slot 3/0/2". An ASSERT mismatch returns from this call only, so sibling
// nodes are still checked.
inline void expect_same_state(const FieldState& a, const FieldState& b, const std::string& where) {
  ASSERT_EQ(a.value.has_value(), b.value.has_value()) << where;
  if (a.value) {
    EXPECT_EQ(fmt_field_value(*a.value), fmt_field_value(*b.value)) << where;
  }
  EXPECT_EQ(a.type_index, b.type_index) << where;
  ASSERT_EQ(a.children.size(), b.children.size()) << where;
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    expect_same_state(a.children[i], b.children[i], where + "/" + std::to_string(i));
  }
}

// Every slot: index, serial, class and the whole state.
inline void expect_same_entities(const EntityTables& writer, const EntityTables& reader) {
  // A slot-count mismatch ends the comparison, since the slots could not be paired.
  ASSERT_EQ(writer.entities.size(), reader.entities.size());
  std::size_t live = 0;
  for (std::size_t i = 0; i < writer.entities.size(); ++i) {
    const Entity& a = writer.entities[i];
    const Entity& b = reader.entities[i];
    const std::string where = "slot " + std::to_string(i);
    EXPECT_EQ(a.index, b.index) << where;
    EXPECT_EQ(a.serial, b.serial) << where;
    EXPECT_EQ(a.cls->network_name, b.cls->network_name) << where;
    expect_same_state(a.state, b.state, where);
    // Counts writer slots with index >= 0; the EXPECT_GT below fails when there are none, so a
    // match over only empty slots does not pass.
    live += a.index >= 0;
  }
  EXPECT_GT(live, 0u);
}

inline void expect_same_string_tables(const StringTableContainer& writer, const StringTableContainer& reader) {
  ASSERT_EQ(writer.tables.size(), reader.tables.size());
  for (std::size_t t = 0; t < writer.tables.size(); ++t) {
    const StringTable& a = writer.tables[t];
    const StringTable& b = reader.tables[t];
    EXPECT_EQ(a.name, b.name);
    // An entry-count mismatch returns from the whole function, skipping the tables after this one.
    ASSERT_EQ(a.entries.size(), b.entries.size()) << a.name;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
      EXPECT_EQ(a.entries[i].key, b.entries[i].key) << a.name << " " << i;
      // Presence of user data is compared first; the contents only when both sides have it.
      EXPECT_EQ(a.entries[i].user_data != nullptr, b.entries[i].user_data != nullptr) << a.name << " " << i;
      if (a.entries[i].user_data && b.entries[i].user_data) {
        EXPECT_EQ(*a.entries[i].user_data, *b.entries[i].user_data) << a.name << " " << i;
      }
    }
  }
}

}  // namespace tickreel::test
