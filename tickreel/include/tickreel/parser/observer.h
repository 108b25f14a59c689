#pragma once
// The observer interface: typed callbacks raised while a demo is read.
#include <cstdint>
#include <optional>
#include <vector>

#include "tickreel/bytes.h"
#include "tickreel/error.h"

namespace tickreel {

struct ParserContext;
struct StringTable;
struct DemoGameEvent;
struct Entity;
enum class EntityEvent : std::uint8_t;

using ObserverInterests = std::uint64_t;

namespace interest {
inline constexpr ObserverInterests kDemoCommands = 0x1;
inline constexpr ObserverInterests kNetMessages = 0x2;
inline constexpr ObserverInterests kSvcMessages = 0x4;
inline constexpr ObserverInterests kUserMessages = 0x8;
inline constexpr ObserverInterests kGameEvents = 0x10;
inline constexpr ObserverInterests kTickStart = 0x20;
inline constexpr ObserverInterests kTickEnd = 0x40;
inline constexpr ObserverInterests kDecodeEntities = 0x80;   // keep entity state (no hook of its own)
inline constexpr ObserverInterests kEntityEvents = 0x100;
inline constexpr ObserverInterests kAllStringTableUpdates = 0x200;  // apply every update (no hook)
inline constexpr ObserverInterests kStringTableEvents = 0x400;
inline constexpr ObserverInterests kStop = 0x800;
inline constexpr ObserverInterests kGameUserMessages = 0x10000;
inline constexpr ObserverInterests kExtMessages = 0x20000;
}  // namespace interest

// What a hook answers: nothing on success, or the error that ends the run as "Other".
using HookResult = std::optional<ObserverError>;

// Every hook gets the parser's context (read only) and borrowed arguments valid during the call only.
// The defaults do nothing and succeed.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual ObserverInterests interests() const = 0;
  virtual HookResult on_demo_command(const ParserContext&, std::uint32_t /*kind*/, ByteView /*payload*/) {
    return {};
  }
  virtual HookResult on_net_message(const ParserContext&, std::uint32_t /*id*/, ByteView /*bytes*/) { return {}; }
  virtual HookResult on_svc_message(const ParserContext&, std::uint32_t /*id*/, ByteView /*bytes*/) { return {}; }
  virtual HookResult on_user_message(const ParserContext&, std::uint32_t /*id*/, ByteView /*bytes*/) { return {}; }
  virtual HookResult on_game_event_message(const ParserContext&, std::uint32_t /*id*/, ByteView /*bytes*/) {
    return {};
  }
  virtual HookResult on_tick_start(const ParserContext&) { return {}; }
  virtual HookResult on_tick_end(const ParserContext&) { return {}; }
  virtual HookResult on_entity(const ParserContext&, EntityEvent, const Entity&) { return {}; }
  virtual HookResult on_game_event(const ParserContext&, const DemoGameEvent&) { return {}; }
  virtual HookResult on_string_table(const ParserContext&, const StringTable&,
                                     const std::vector<std::int32_t>& /*changed*/) {
    return {};
  }
  virtual HookResult on_stop(const ParserContext&) { return {}; }
  virtual HookResult on_game_user_message(const ParserContext&, std::uint32_t /*id*/, ByteView /*bytes*/) {
    return {};
  }
  virtual HookResult on_ext_message(const ParserContext&, std::uint32_t /*id*/, ByteView /*bytes*/) { return {}; }
};

}  // namespace tickreel
