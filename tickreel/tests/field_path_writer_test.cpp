// The field-path writer: op codes from the tree, exact layouts, and random path lists read back by the
// path reader.
#include <gtest/gtest.h>

#include <random>

#include "entity/field_path_ops.h"
#include "entity/field_path_writer.h"
#include "support/bit_text.h"

namespace tickreel {
namespace {

FieldPath path(std::initializer_list<int> components) {
  // Components beyond the listed ones keep their defaults, and last is the index of the final
  // listed component, so a one-component path has last 0.
  FieldPath p;
  std::uint32_t i = 0;
  for (int c : components) p.components[i++] = static_cast<std::int16_t>(c);
  p.last = i - 1;
  return p;
}

const FieldPathCodec& codec() {
  // Built once on first use and then shared by every test in this file.
  static const auto c = build_field_path_decoder();
  return *c;
}

std::string op_bits(int op) {
  std::string out;
  // Bit i of the code becomes the i-th character, matching the order in which the writer sends
  // bits, so the text can be spliced into expected layouts.
  for (unsigned i = 0; i < codec().code_length(op); ++i) out += ((codec().code(op) >> i) & 1) ? '1' : '0';
  return out;
}

std::string paths_bits(const FieldPath& previous, std::vector<FieldPath> paths) {
  Bytes out;
  BitStreamWriter w(out);
  const Status st = write_field_paths(codec(), w, previous, paths);
  EXPECT_TRUE(st.ok());
  const auto n = w.bit_position();
  w.align();
  return bit_text(out, n);
}

// The length each op writes must equal the codec's code length, and the written code must read
// back as the same op.
TEST(FieldPathWriter, EveryOpCodeMatchesTheReadersCode) {
  for (int op = 0; op < kFieldPathOps; ++op) {
    Bytes out;
    BitStreamWriter w(out);
    ASSERT_TRUE(encode_field_path_op(codec(), w, op).ok());
    EXPECT_EQ(w.bit_position(), codec().code_length(op)) << op;
    w.align();
    SliceReader r(out);
    EXPECT_EQ(read_field_path_op(codec(), r), op);
  }
  Bytes out;
  BitStreamWriter w(out);
  // An op that the codec has no code for is refused, and nothing is written.
  const Status unknown = encode_field_path_op(codec(), w, 40);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "IO error: unknown field-path op");
  EXPECT_EQ(w.bit_position(), 0u);
}

TEST(FieldPathWriter, ExactLayouts) {
  struct Case {
    const char* what;
    FieldPath previous;
    std::vector<FieldPath> paths;
    std::string bits;
  };
  // The text after each op code holds that op's operands. An empty list writes no op at all.
  const Case cases[] = {
      {"same path", path({2, 3}), {path({2, 3})}, op_bits(26) + "0" "0" "000000"},
      {"initial to 0", FieldPath::root(), {path({0})}, op_bits(26) + "1" "00000000" "000000"},
      // Pop count 1 as the field-path varint "1" + "10", then component 0 differs by 1: zig-zag 2.
      {"shorter", path({3, 5}), {path({4})}, op_bits(35) + "1" "10" "1" "01000000"},
      // Two pushed components after the count 2: the field-path varints of 7 and 300.
      {"two longer", path({1}), {path({1, 7, 300})},
       op_bits(26) + "0" "010000" "01" "1110" "001" "0011010010"},
      {"none", path({1}), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(paths_bits(c.previous, c.paths), c.bits);
  }
}

TEST(FieldPathWriter, VarintForms) {
  struct Case {
    std::uint32_t value;
    const char* prefix;
    unsigned bits;
  };
  // The prefix selects the width: "1" for 2 bits (0 to 3), "01" for 4 (up to 15), "001" for 10 (up
  // to 1023), "0001" for 17 (up to 131071), and "0000" for 31 bits beyond that.
  const Case cases[] = {{0, "1", 2},       {3, "1", 2},         {4, "01", 4},          {15, "01", 4},
                        {16, "001", 10},   {1023, "001", 10},   {1024, "0001", 17},    {131071, "0001", 17},
                        {131072, "0000", 31}, {0xFFFFFFFFu, "0000", 31}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    BitStreamWriter w(out);
    write_field_path_varint(w, c.value);
    const auto n = w.bit_position();
    EXPECT_EQ(n, std::string(c.prefix).size() + c.bits);
    w.align();
    EXPECT_EQ(bit_text(out, n).substr(0, std::string(c.prefix).size()), c.prefix);
    SliceReader r(out);
    // The widest form holds only 31 bits, so the top bit of 0xFFFFFFFF is lost, and the expected
    // value carries the same mask.
    EXPECT_EQ(field_path_detail::read_v(r), c.value & 0x7FFFFFFFu);
  }
}

// Any list of paths, written after any previous path and followed by the end op, reads back in order.
TEST(FieldPathWriter, RandomListsReadBack) {
  // The seed is fixed, so a failing round repeats exactly.
  std::mt19937 rng(5);
  auto random_path = [&] {
    FieldPath p;
    p.last = rng() % kFieldPathComponents;
    for (std::uint32_t i = 0; i <= p.last; ++i) {
      const unsigned pick = rng() % 4;
      // Each component is -1, a small number, a medium one, or a full random number cast to int16,
      // which can land anywhere in its range.
      p.components[i] = static_cast<std::int16_t>(pick == 0 ? -1 : pick == 1 ? rng() % 8 : pick == 2 ? rng() % 5000
                                                                                                      : rng());
    }
    return p;
  };
  for (int round = 0; round < 500; ++round) {
    // Every third round starts from the root path instead of a random one.
    const FieldPath previous = round % 3 == 0 ? FieldPath::root() : random_path();
    std::vector<FieldPath> paths(rng() % 12);
    for (auto& p : paths) p = random_path();
    Bytes out;
    BitStreamWriter w(out);
    ASSERT_TRUE(write_field_paths(codec(), w, previous, paths).ok());
    // The end op closes the list so that the check after the loop can confirm the reader stops
    // exactly there.
    ASSERT_TRUE(encode_field_path_op(codec(), w, kFieldPathOpEnd).ok());
    w.align();
    SliceReader r(out);
    FieldPath current = previous;
    for (const auto& expected : paths) {
      const int op = read_field_path_op(codec(), r);
      // Each written path must come out as op 26 or op 35.
      ASSERT_TRUE(op == 26 || op == 35) << op;
      ASSERT_TRUE(apply_field_path_op(op, r, current));
      // The reader leaves stale components beyond the last one; only the used ones count.
      ASSERT_EQ(fmt_field_path(current), fmt_field_path(expected)) << "round " << round;
    }
    EXPECT_EQ(read_field_path_op(codec(), r), kFieldPathOpEnd);
    // Fewer than 8 bits left means that only alignment padding follows the end op.
    EXPECT_LT(r.bits_left(), 8u);
  }
}

}  // namespace
}  // namespace tickreel
