// Instance baselines through the rewriters: each value offered as a field of a stand-alone entity of the
// baseline's class; the paths and every untouched value keep their bits.
#include <algorithm>

#include "entity/field_lookup.h"
#include "stream/copy.h"
#include "writer/entity_values.h"
#include "writer/passes.h"

namespace tickreel {
namespace {

namespace ri = rewrite_interest;

// The class id a key names: a decimal number with an optional sign, not negative; -1 otherwise.
std::int32_t baseline_class_id(std::string_view key) {
  if (key.empty()) return -1;
  const std::int32_t id = class_id_from_key(key);
  return id < 0 ? -1 : id;
}

}  // namespace

Result<std::optional<Bytes>> rewrite_baseline(DemoWriter& w, std::int32_t class_id, ByteView bytes) {
  const ParserContext& ctx = w.parser->context;
  const EntityTables& tables = ctx.entity;
  if (class_id < 0 || static_cast<std::size_t>(class_id) >= tables.classes.size()) return std::optional<Bytes>{};
  const std::shared_ptr<EntityClass>& cls = tables.classes[static_cast<std::size_t>(class_id)];
  if (!cls || !cls->serializer) return std::optional<Bytes>{};
  const Serializer& serializer = *cls->serializer;

  Entity entity;
  entity.index = 0;
  entity.serial = 0;
  entity.cls = cls;
  bool rewrite = true;
  visit_rewriters(w, ri::kEntities, [&](Rewriter& r) {
    rewrite = r.should_rewrite_entity(ctx, EntityEvent::Created, entity);
    return rewrite;
  });
  if (!rewrite) return std::optional<Bytes>{};

  // A baseline is read once for the bytes it has: the snapshots of a demo repeat the same baselines, and
  // rewriters are offered the values again from the state read the first time.
  DecodedBaseline& decoded = w.entity_work.baselines[class_id];
  if (decoded.serializer != cls->serializer || decoded.bytes.size() != bytes.size() ||
      !std::equal(bytes.begin(), bytes.end(), decoded.bytes.begin())) {
    decoded = DecodedBaseline{};
    SliceReader r(bytes);
    std::vector<FieldPath> paths;
    auto finish = read_update_paths(*tables.decoder.codec, r, paths);
    if (!finish) return finish.take_error();
    decoded.records.reserve(paths.size());
    std::size_t nodes = 0;
    for (const FieldPath& path : paths) {
      auto name = field_name_or_path(serializer, path, w.entity_work.unnamed);
      const std::uint64_t start = r.position_bits();
      auto decoder = read_value_into(serializer, r, path, decoded.state, nodes);
      if (!decoder) return decoder.take_error();
      decoded.records.push_back({path, std::move(name), decoder.value(), start, r.position_bits()});
    }
    decoded.bytes.assign(bytes.begin(), bytes.end());
    decoded.serializer = cls->serializer;
  }
  entity.state = copy_field_state(decoded.state);  // shared until a replacement is stored
  const std::vector<FieldRecord>& records = decoded.records;
  std::size_t nodes = 0;

  // The output is built only from the first replacement on: the paths and every untouched value are
  // carried as bit ranges, and a baseline that nothing replaces is never written at all.
  Bytes out;
  std::optional<BitStreamWriter> writer;
  std::uint64_t copied = 0;  // input bits carried into the output so far
  for (const FieldRecord& record : records) {
    std::optional<FieldValue> replacement;
    const FieldState* node = field_state_get(entity.state.children, record.path);
    if (node && node->value) {
      const FieldValue& current = *node->value;
      visit_rewriters(w, ri::kEntities, [&](Rewriter& rw) {
        replacement = rw.rewrite_field_value(ctx, EntityEvent::Created, entity, *record.name, current);
        return !replacement;
      });
    }
    if (!replacement) continue;
    const std::uint32_t type_index = node->type_index;
    auto encoded = encode_for_output(*record.decoder, *replacement, type_index);
    if (!encoded) return encoded.take_error();
    if (!writer) {
      out.reserve(bytes.size() + encoded.value().bits.size());
      writer.emplace(out);
    }
    if (auto st = copy_bits(bytes, copied, record.start - copied, *writer); !st) return st.take_error();
    if (auto st = writer->append_bits_from_bytes(encoded.value().bits, encoded.value().bit_count); !st) {
      return st.take_error();
    }
    copied = record.end;
    field_state_set(entity.state, record.path, std::move(encoded.value().read_back), &nodes).type_index = type_index;
  }
  if (!writer) return std::optional<Bytes>{};
  const std::uint64_t total = std::uint64_t{bytes.size()} * 8;
  if (copied > total || !copy_bits(bytes, copied, total - copied, *writer).ok()) {
    return TickreelError::io("unexpected end of entity data");
  }
  writer->align();
  writer.reset();
  return std::optional<Bytes>(std::move(out));
}

Result<bool> rewrite_snapshot_baselines(DemoWriter& w, CDemoStringTables& snapshot) {
  bool changed = false;
  for (auto& table : snapshot.tables) {
    if (!table.table_name || *table.table_name != "instancebaseline") continue;
    for (auto& item : table.items) {
      if (!item.str || !item.data) continue;
      const std::int32_t class_id = baseline_class_id(*item.str);
      if (class_id < 0) continue;
      auto rewritten = rewrite_baseline(w, class_id, *item.data);
      if (!rewritten) return rewritten.take_error();
      if (rewritten.value()) {
        item.data = std::move(*rewritten.value());
        changed = true;
      }
    }
  }
  return changed;
}

Status rewrite_entry_baseline(DemoWriter& w, rewrite::StringTableEntry& entry, const std::string* fallback_key) {
  const std::string* key = entry.key ? &*entry.key : fallback_key;
  if (!key || !entry.user_data) return Status::success();
  const std::int32_t class_id = baseline_class_id(*key);
  if (class_id < 0) return Status::success();
  auto rewritten = rewrite_baseline(w, class_id, *entry.user_data);
  if (!rewritten) return rewritten.take_error();
  if (rewritten.value()) entry.set_user_data(std::move(*rewritten.value()));
  return Status::success();
}

}  // namespace tickreel
