/*
 * Builds test demos by splicing forged game events into a real demo, and reads a demo's events
 * back through tickreel's own parser. forge_demo parses the real demo once to learn its event
 * descriptors and encodes each ForgedEvent with encode_event. It packs each run of equal ticks
 * into one command and inserts the commands before the Stop command that stop_offset finds.
 * shift_offset then moves the header's two offsets past the insertion. EventLog is the observer
 * that collects events in both reads.
 */
#include "demos/demo_forge.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/temp_home.h"
#include "support/wire_builder.h"
#include "tickreel/game_event.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/byte_source.h"

namespace zentrova::testing {

namespace {

using tickreel::Bytes;
using tickreel::test::BitWriter;
using tickreel::test::Wire;

constexpr std::uint32_t kGameEventMessage = 207;

// Reads a base-128 varint at pos, low seven bits first, and moves pos past it: 0xAC 0x02 gives
// 0x2C | 2 << 7 = 300, with pos advanced by 2. At the end of the bytes it returns what it has
// gathered so far.
std::uint64_t varint(const Bytes& b, std::size_t& pos) {
  std::uint64_t v = 0;
  for (unsigned shift = 0; pos < b.size(); shift += 7) {
    const std::uint8_t c = b[pos++];
    v |= std::uint64_t{c & 0x7Fu} << shift;
    if (c < 0x80) break;
  }
  return v;
}

// The byte offset of the first Stop command.
std::size_t stop_offset(const Bytes& b) {
  // Commands follow the 16-byte header, each as a kind, a tick and a payload size varint, then the
  // payload.
  std::size_t pos = 16;
  while (pos < b.size()) {
    const std::size_t start = pos;
    const std::uint64_t kind = varint(b, pos);
    varint(b, pos);
    const std::uint64_t size = varint(b, pos);
    // Kind 0 ends the walk, and start points at its kind varint, so the inserted bytes go before
    // it.
    if (kind == 0) return start;
    pos += size;
  }
  throw std::runtime_error("demo without a Stop command");
}

class EventLog final : public tickreel::Observer {
 public:
  tickreel::ObserverInterests interests() const override { return tickreel::interest::kGameEvents; }
  tickreel::HookResult on_game_event(const tickreel::ParserContext& ctx, const tickreel::DemoGameEvent& e) override {
    SeenEvent seen;
    seen.tick = ctx.tick;
    seen.name = std::string(tickreel::game_event_name(e));
    // Keys and values pair by position up to the shorter list; an id without a descriptor leaves
    // values empty.
    auto it = e.descriptors->find(e.id);
    if (it != e.descriptors->end()) {
      for (std::size_t i = 0; i < it->second->keys.size() && i < e.values.size(); ++i) {
        seen.values[it->second->keys[i]->name] = tickreel::fmt_event_value(e.values[i]);
      }
    }
    events.push_back(std::move(seen));
    return {};
  }
  std::vector<SeenEvent> events;
};

// Field 2 holds the descriptor id. One field-3 submessage follows per descriptor key, in
// descriptor order, with the key type in field 1 and the value in a field picked by type. A
// missing value, or one of the wrong kind, goes out as 0 or empty text; a bool becomes 1 or 0; an
// unknown type sends only field 1.
Bytes encode_event(const tickreel::GameEventDescriptor& d, std::int32_t id, const ForgedEvent& e) {
  Wire w;
  w.i(2, id);
  for (const auto& key : d.keys) {
    auto it = e.values.find(key->name);
    std::int64_t number = 0;
    std::string text;
    if (it != e.values.end()) {
      if (auto* n = std::get_if<std::int64_t>(&it->second)) number = *n;
      if (auto* b = std::get_if<bool>(&it->second)) number = *b ? 1 : 0;
      if (auto* s = std::get_if<std::string>(&it->second)) text = *s;
    }
    Wire k;
    k.u(1, static_cast<std::uint64_t>(key->type));
    switch (key->type) {
      case 1: k.str(2, text); break;
      case 2: k.f32(3, static_cast<float>(number)); break;
      case 3:
      case 8: k.i(4, number); break;
      case 4:
      case 9: k.i(5, number); break;
      case 5: k.u(6, static_cast<std::uint64_t>(number)); break;
      case 6: k.u(7, number != 0); break;
      case 7: k.u(8, static_cast<std::uint64_t>(number)); break;
      default: break;
    }
    w.msg(3, k);
  }
  return w.bytes;
}

// Moves a little-endian 32-bit header word only when it is at least from: with from 5000 and by
// 120, 6000 becomes 6120 and 4000 stays.
void shift_offset(Bytes& b, std::size_t at, std::size_t from, std::size_t by) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= std::uint32_t{b[at + k]} << (8 * k);
  if (v >= from) v += static_cast<std::uint32_t>(by);
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

}  // namespace

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::filesystem::path> real_demos() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(shared_dir() / "demos")) {
    if (e.path().extension() == ".dem") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<SeenEvent> read_events(const Bytes& demo) {
  auto parser = tickreel::open_demo_parser(tickreel::make_memory_source(demo));
  if (!parser) throw std::runtime_error(parser.error().message());
  auto log = tickreel::register_observer(*parser.value(), std::make_shared<EventLog>());
  if (auto st = tickreel::run_parser(*parser.value()); !st) throw std::runtime_error(st.error().message());
  return log->events;
}

Bytes forge_demo(const std::filesystem::path& real_demo, const std::vector<ForgedEvent>& events) {
  Bytes bytes = read_bytes(real_demo);
  // The event descriptors, from a read with game events on.
  auto parser = tickreel::open_demo_parser(tickreel::make_memory_source(bytes));
  if (!parser) throw std::runtime_error(parser.error().message());
  tickreel::register_observer(*parser.value(), std::make_shared<EventLog>());
  if (auto st = tickreel::run_parser(*parser.value()); !st) throw std::runtime_error(st.error().message());
  const tickreel::GameEventDescriptors& descriptors = parser.value()->context.game_event_descriptors;

  Bytes inserted;
  // Only adjacent events of equal tick share a command; events of one tick that are not adjacent
  // get separate commands. A name with no descriptor throws.
  for (std::size_t i = 0; i < events.size();) {
    const std::uint32_t tick = events[i].tick;
    BitWriter bits;
    for (; i < events.size() && events[i].tick == tick; ++i) {
      auto found = std::find_if(descriptors.begin(), descriptors.end(),
                                [&](const auto& d) { return d.second->name == events[i].name; });
      if (found == descriptors.end()) throw std::runtime_error("no descriptor for " + events[i].name);
      bits.message(kGameEventMessage, encode_event(*found->second, found->first, events[i]));
    }
    const Bytes payload = Wire{}.blob(3, bits.bytes).bytes;
    Wire command;
    // Each command is kind 7, the tick and the payload length, followed by the field-3 blob of
    // bit-packed event messages.
    command.varint(7).varint(tick).varint(payload.size()).raw(payload);
    inserted.insert(inserted.end(), command.bytes.begin(), command.bytes.end());
  }
  const std::size_t at = stop_offset(bytes);
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
  // Only header offsets at or past the insertion point move, and they move by its length.
  shift_offset(bytes, 8, at, inserted.size());
  shift_offset(bytes, 12, at, inserted.size());
  return bytes;
}

}  // namespace zentrova::testing
