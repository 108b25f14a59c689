// libFuzzer target: the rewrite pass over arbitrary bytes, three ways: a rewriter that asks for everything
// and changes nothing, one that sets a pawn and a controller field, and one that writes every value and
// every string-table entry again as it came.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tickreel/stream/byte_sink.h"
#include "tickreel/writer/demo_writer.h"
#include "tickreel/writer/tool_rewriters.h"

namespace {

class Echo final : public tickreel::Rewriter {
 public:
  tickreel::RewriterInterests interests() const override { return tickreel::rewrite_interest::kAll; }
  std::optional<tickreel::FieldValue> rewrite_field_value(const tickreel::ParserContext&, tickreel::EntityEvent,
                                                          const tickreel::Entity&, std::string_view,
                                                          const tickreel::FieldValue& current) override {
    return current;
  }
  tickreel::Status rewrite_string_table_entry(const tickreel::ParserContext&, std::uint32_t, std::string_view,
                                              tickreel::rewrite::StringTableEntry& entry) override {
    entry.changed = true;
    return tickreel::Status::success();
  }
};

void pass(const tickreel::Bytes& file, std::unique_ptr<tickreel::Rewriter> rewriter) {
  auto out = std::make_shared<tickreel::Bytes>();
  auto writer = tickreel::create_demo_writer(tickreel::make_memory_source(file), tickreel::make_memory_sink(out));
  if (!writer) return;
  tickreel::register_rewriter(*writer.value(), std::move(rewriter));
  (void)tickreel::rewrite_demo(*writer.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kMagic[8] = {'P', 'B', 'D', 'E', 'M', 'S', '2', 0};
  tickreel::Bytes file;
  if (size >= 8 && std::memcmp(data, kMagic, 8) == 0) {
    file.assign(data, data + size);  // a whole demo file
  } else {
    // A bare command stream: a header and an empty file info command at its end (as the reader's target).
    file.assign(kMagic, kMagic + 8);
    const auto offset = static_cast<std::uint32_t>(16 + size);
    for (int k = 0; k < 4; ++k) file.push_back(static_cast<std::uint8_t>(offset >> (8 * k)));
    file.insert(file.end(), 4, 0);
    file.insert(file.end(), data, data + size);
    file.insert(file.end(), {2, 0, 0});
  }
  pass(file, std::make_unique<tickreel::IdentityRewriter>());
  pass(file, std::make_unique<tickreel::SetFieldRewriter>(std::vector<tickreel::FieldAssignment>{
                 {"CCSPlayerPawn", "m_iHealth", "1"}, {"CCSPlayerController", "m_iszPlayerName", "fuzz"}}));
  pass(file, std::make_unique<Echo>());
  return 0;
}
