// libFuzzer target: the whole reader over arbitrary bytes, with every decoding path switched on.
#include <cstddef>
#include <cstdint>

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
  auto parser = tickreel::open_demo_parser(tickreel::make_memory_source(tickreel::Bytes(data, data + size)));
  if (!parser) return 0;
  tickreel::register_observer(*parser.value(), std::make_shared<Everything>());
  (void)tickreel::run_parser(*parser.value());
  return 0;
}
