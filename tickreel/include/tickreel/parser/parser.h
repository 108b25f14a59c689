#pragma once
// The demo parser: opens a demo, keeps everything its command stream declares, and raises the
// observers' hooks while run_parser reads it from start to end. One thread owns a parser for its life.
#include <cstdint>
#include <memory>
#include <vector>

#include "entity/entity.h"
#include "tickreel/error.h"
#include "tickreel/game_event.h"
#include "tickreel/parser/observer.h"
#include "tickreel/proto/demo_messages.h"
#include "tickreel/proto/net_messages.h"
#include "tickreel/stream/byte_source.h"
#include "tickreel/stream/seekable_reader.h"
#include "tickreel/string_table.h"

namespace tickreel {

struct ParserContext {
  CDemoFileInfo file_info;
  // Serializers, classes (with class_id_bits), the 8192 entity slots, raw and decoded instance
  // baselines and the entity decoder. Serializers, classes, slots and decoder are filled only when an
  // observer asks for entity decoding (interest::kDecodeEntities); otherwise they stay empty.
  EntityTables entity;
  StringTableContainer string_tables;
  GameEventDescriptors game_event_descriptors;
  std::uint32_t tick = 0xFFFFFFFF;
  std::int32_t net_tick = -1;
  std::uint32_t server_build = 0;
  std::int32_t full_packet_tick = -1;
};

class DemoParser {
 public:
  explicit DemoParser(SeekableReader reader) : reader(std::move(reader)) {}
  DemoParser(const DemoParser&) = delete;
  DemoParser& operator=(const DemoParser&) = delete;

  ParserContext context;
  SeekableReader reader;
  std::vector<std::shared_ptr<Observer>> observers;
  std::vector<ObserverInterests> observer_interests;
  ObserverInterests interests = 0;
  bool synced = false;
  Bytes scratch;  // reused payload buffer of packet messages
};

// Checks the magic, reads the file info through the offset at byte 8 and positions at the first command.
Result<std::unique_ptr<DemoParser>> open_demo_parser(std::unique_ptr<ByteSource> source);

// Registers an observer; the caller keeps the returned handle to read its results after the run.
template <class T>
std::shared_ptr<T> register_observer(DemoParser& parser, std::shared_ptr<T> observer) {
  const ObserverInterests mask = observer->interests();
  parser.interests |= mask;
  parser.observer_interests.push_back(mask);
  parser.observers.push_back(observer);
  return observer;
}

// Reads every command to the end of the data; the first error ends the run, a failed read included
// ("IO error"). Payloads that no registered observer reads are passed over without being inflated.
Status run_parser(DemoParser& parser);

// Decodes and applies one command, then raises on_demo_command. Send tables and class info are applied only
// when an observer asks for entity decoding.
Status dispatch_demo_command(DemoParser& parser, std::uint32_t kind, ByteView payload);

// Walks the messages of one packet.
Status dispatch_packet_messages(DemoParser& parser, ByteView data);

// Packet message families.
bool is_game_user_message_id(std::uint32_t id);
bool is_user_message_id(std::uint32_t id);

// Creates a table from its message and announces it (used by the packet dispatch).
Status create_string_table(DemoParser& parser, const CSvcMsgCreateStringTable& message);
// Applies one update message and announces it.
Status apply_string_table_message(DemoParser& parser, const CSvcMsgUpdateStringTable& message);

}  // namespace tickreel
