// libFuzzer target: the whole reader over arbitrary bytes, with every decoding path switched on.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "entity/field_lookup.h"
#include "tickreel/game_event.h"
#include "tickreel/parser/parser.h"

namespace {

class Everything final : public tickreel::Observer {
 public:
  tickreel::ObserverInterests interests() const override {
    using namespace tickreel::interest;
    return kDemoCommands | kNetMessages | kSvcMessages | kUserMessages | kGameEvents | kTickStart | kTickEnd |
           kDecodeEntities | kEntityEvents | kAllStringTableUpdates | kStringTableEvents | kStop |
           kGameUserMessages | kExtMessages;
  }
  tickreel::HookResult on_game_event(const tickreel::ParserContext&, const tickreel::DemoGameEvent& event) override {
    // Exercise the look-ups the application's observers make.
    (void)tickreel::game_event_name(event);
    auto value = tickreel::game_event_value_by_name(event, "userid");
    if (value) (void)tickreel::event_value_to_i32(*value.value());
    return {};
  }
  tickreel::HookResult on_entity(const tickreel::ParserContext&, tickreel::EntityEvent,
                                 const tickreel::Entity& entity) override {
    // Exercise the dotted-name look-ups as well.
    (void)tickreel::field_value_by_name(entity, "m_iHealth");
    (void)tickreel::field_value_by_name(entity, "CBodyComponent.m_cellX");
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kMagic[8] = {'P', 'B', 'D', 'E', 'M', 'S', '2', 0};
  tickreel::Bytes file;
  if (size >= 8 && std::memcmp(data, kMagic, 8) == 0) {
    file.assign(data, data + size);  // a whole demo file
  } else {
    // A bare command stream: give it a header and an empty file info command at its end, so that
    // prefixes of real streams reach the command loop instead of stopping at the header checks.
    file.assign(kMagic, kMagic + 8);
    const auto offset = static_cast<std::uint32_t>(16 + size);
    for (int k = 0; k < 4; ++k) file.push_back(static_cast<std::uint8_t>(offset >> (8 * k)));
    file.insert(file.end(), 4, 0);
    file.insert(file.end(), data, data + size);
    file.insert(file.end(), {2, 0, 0});
  }
  auto parser = tickreel::open_demo_parser(tickreel::make_memory_source(std::move(file)));
  if (!parser) return 0;
  tickreel::register_observer(*parser.value(), std::make_shared<Everything>());
  (void)tickreel::run_parser(*parser.value());
  return 0;
}
