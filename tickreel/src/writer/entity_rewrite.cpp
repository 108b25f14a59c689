// PacketEntities rewriting: every command replayed against the writer's entity table, the values that the
// rewriters replace and the fields they add recorded as edits, and the entity data rebuilt from the
// untouched bit ranges and the edits.
#include <algorithm>

#include "entity/entity_reader.h"
#include "entity/field_encoder.h"
#include "entity/field_lookup.h"
#include "entity/field_path_writer.h"
#include "stream/copy.h"
#include "writer/entity_values.h"
#include "writer/passes.h"

namespace tickreel {
namespace {

namespace ri = rewrite_interest;

// One pass serves every entry of one PacketEntities message, holding references to the writer, its
// parser context, the entity tables, the reused work buffers and the reader over the entity data,
// so the edits of successive entities pile up in work_.edits in bit order.
class EntityPass {
 public:
  EntityPass(DemoWriter& w, SliceReader& r)
      : w_(w), ctx_(w.parser->context), tables_(w.parser->context.entity), work_(w.entity_work), r_(r) {}

  // Decides how the rewriters want the entity and reads its update accordingly.
  Status decide_and_rewrite(EntityEvent event, Entity& entity) {
    // The visit stops at the first rewriter that answers false, so track stays true only when
    // every rewriter wants tracking (or there are none); the rewrite vote below works the same
    // way.
    bool track = true;
    visit_rewriters(w_, ri::kEntities, [&](Rewriter& rw) {
      track = rw.should_track_entity(ctx_, event, entity);
      return track;
    });
    bool rewrite = true;
    visit_rewriters(w_, ri::kEntities, [&](Rewriter& rw) {
      rewrite = rw.should_rewrite_entity(ctx_, event, entity);
      return rewrite;
    });
    // Neither wanted: the update is read only to move the reader past it, and the state is emptied
    // so its nodes leave the live budget.
    if (!rewrite && !track) {
      if (auto st = skip_entity_update(entity); !st) return st;
      empty_entity_state(tables_, entity);
      return Status::success();
    }
    if (auto st = reencode_entity_update(event, entity, track, rewrite); !st) return st;
    // An untracked entity keeps none of what the re-encoding stored, replacements and added fields
    // included.
    if (!track) empty_entity_state(tables_, entity);
    return Status::success();
  }

 private:
  // Passes over the update without keeping anything (a scratch copy of the state chooses the decoders).
  Status skip_entity_update(const Entity& entity) {
    // The nodes that the reads add to the copy are counted but never charged, since the copy is
    // thrown away.
    FieldState scratch = copy_field_state(entity.state);
    std::size_t nodes = 0;
    return read_entity_fields(tables_.decoder, r_, *entity.cls->serializer, scratch, &nodes);
  }

  Status reencode_entity_update(EntityEvent event, Entity& entity, bool track, bool rewrite) {
    const Serializer& serializer = *entity.cls->serializer;
    if (!rewrite) {  // tracking: every value into the state, no hook, no edit
      std::size_t nodes = 0;
      const Status st = read_entity_fields(tables_.decoder, r_, serializer, entity.state, &nodes);
      // The nodes are charged even when the read failed, so the budget covers what a partial read
      // stored; a budget error is returned before the read's own error.
      if (auto budget = charge_nodes(tables_, entity, nodes); !budget) return budget;
      return st;
    }
    // All paths come before any value in the data, so they are read first; finish is the bit
    // position of the op that ends them.
    work_.paths.clear();
    auto finish = read_update_paths(*tables_.decoder.codec, r_, work_.paths);
    if (!finish) return finish.take_error();
    // Where this update's edits begin; an InsertPaths for added fields goes here, ahead of this
    // update's ReplaceValue edits, because the paths lie before the values in the bits.
    const std::size_t edit_index = work_.edits.size();
    work_.records.clear();
    std::size_t nodes = 0;
    // Offer-after (the state is kept): all values stored first, then offered. Offer-while: each value offered
    // as it is read; only replacements reach the state, a scratch copy chooses the decoders.
    FieldState scratch;
    if (!track) scratch = copy_field_state(entity.state);
    FieldState& values = track ? entity.state : scratch;
    for (const FieldPath& path : work_.paths) {
      auto name = field_name_or_path(serializer, path, work_.unnamed);
      const std::uint64_t start = r_.position_bits();
      auto decoder = read_value_into(serializer, r_, path, values, nodes);
      if (!decoder) return decoder.take_error();
      // The record's bit range is the one a ReplaceValue later cuts out of the data.
      work_.records.push_back({path, std::move(name), decoder.value(), start, r_.position_bits()});
      if (!track) {
        if (auto st = offer(event, entity, values, work_.records.back(), nodes); !st) return st;
      }
    }
    // Offers can store replacements and so add nodes; those are counted afresh from zero and
    // charged below.
    if (track) {
      if (auto budget = charge_nodes(tables_, entity, nodes); !budget) return budget;
      nodes = 0;
      for (const FieldRecord& record : work_.records) {
        if (auto st = offer(event, entity, values, record, nodes); !st) return st;
      }
    }
    if (auto budget = charge_nodes(tables_, entity, nodes); !budget) return budget;
    // The reader now stands after the update's last value, which is where added values get
    // appended.
    return add_extra_fields(event, entity, edit_index, finish.value());
  }

  // Offers the value stored at the record's path; the first rewriter that answers a value wins.
  Status offer(EntityEvent event, Entity& entity, FieldState& values, const FieldRecord& record, std::size_t& nodes) {
    const FieldState* node = field_state_get(values.children, record.path);
    // Nothing is offered for a path that stores no value.
    if (!node || !node->value) return Status::success();
    std::optional<FieldValue> replacement;
    const FieldValue& current = *node->value;
    visit_rewriters(w_, ri::kEntities, [&](Rewriter& rw) {
      replacement = rw.rewrite_field_value(ctx_, event, entity, *record.name, current);
      // Returning false once a rewriter answers a value keeps later rewriters from being asked.
      return !replacement;
    });
    if (!replacement) return Status::success();
    const std::uint32_t type_index = node->type_index;
    // The replacement is encoded with the decoder that read the old value and the node's
    // derived-type index, so the new bits keep the old field's layout.
    auto encoded = encode_for_output(*record.decoder, *replacement, type_index);
    if (!encoded) return encoded.take_error();
    field_state_set(entity.state, record.path, encoded.value().read_back, &nodes).type_index = type_index;
    // In the offer-while case the scratch copy gets the same value, so the decoders chosen for
    // later paths of this update see the replacement.
    if (&values != &entity.state) {
      field_state_set(values, record.path, encoded.value().read_back, &nodes).type_index = type_index;
    }
    // Offers come in read order, so ReplaceValue edits are pushed in ascending start order, as the
    // rebuild needs.
    work_.edits.emplace_back(ReplaceValue{std::move(encoded.value().read_back), entity.cls->serializer,
                                          std::move(encoded.value().bits), encoded.value().bit_count, record.path,
                                          record.start, record.end});
    return Status::success();
  }

  Status add_extra_fields(EntityEvent event, Entity& entity, std::size_t edit_index, std::uint64_t finish) {
    ExtraFields pairs;
    // Lists from successive rewriters are concatenated in visit order until one answers none.
    visit_rewriters(w_, ri::kEntities, [&](Rewriter& rw) {
      auto answer = rw.entity_extra_fields(ctx_, event, entity);
      if (!answer) return false;  // no list: later rewriters are not asked
      for (auto& pair : *answer) pairs.push_back(std::move(pair));
      return true;
    });
    if (pairs.empty()) return Status::success();

    const std::shared_ptr<Serializer>& serializer = entity.cls->serializer;
    std::vector<FieldPath> taken;
    taken.reserve(work_.paths.size() + pairs.size());
    // Paths already written in this update, normalized so that stale components cannot hide a
    // match; an added field with one of these paths is skipped, and so is a second pair naming the
    // same field.
    for (const FieldPath& p : work_.paths) taken.push_back(normalized_path(p));
    AppendValues append;
    append.serializer = serializer;
    // The current position is just after the update's last value.
    append.position = r_.position_bits();
    std::vector<FieldPath> added_paths;
    std::size_t nodes = 0;
    for (auto& [name, value] : pairs) {
      auto path = field_path_for_name(*serializer, name);
      if (!path) return TickreelError::io("no field " + name + " to add");
      const FieldPath p = normalized_path(path.value());
      if (std::find(taken.begin(), taken.end(), p) != taken.end()) continue;
      // The decoder depends on the entity's stored state, so pointer fields take their derived
      // types into account.
      const FieldDecoder* decoder = decoder_for_path(*serializer, p, &entity.state.children);
      if (!decoder) return TickreelError::io("no field " + name + " to add");
      const FieldState* existing = field_state_get(entity.state.children, p);
      // A field with no stored node is encoded with derived-type index 0.
      auto encoded = encode_for_output(*decoder, value, existing ? existing->type_index : 0);
      if (!encoded) return encoded.take_error();
      field_state_set(entity.state, p, encoded.value().read_back, &nodes);
      taken.push_back(p);
      added_paths.push_back(p);
      append.fields.push_back({p, std::move(encoded.value().read_back), std::move(encoded.value().bits),
                               encoded.value().bit_count});
    }
    if (auto budget = charge_nodes(tables_, entity, nodes); !budget) return budget;
    // When every pair named a path that was already taken, no edit is recorded, though the budget
    // was still charged.
    if (added_paths.empty()) return Status::success();
    InsertPaths insert;
    insert.paths = std::move(added_paths);
    insert.position = finish;
    // The added paths are encoded as steps from the update's last path, or from the root when the
    // update had no paths.
    insert.previous = work_.paths.empty() ? FieldPath::root() : work_.paths.back();
    work_.edits.insert(work_.edits.begin() + static_cast<std::ptrdiff_t>(edit_index), std::move(insert));
    // The appended values lie after every ReplaceValue of this update, so pushing them last keeps
    // the edits in order.
    work_.edits.emplace_back(std::move(append));
    return Status::success();
  }

  DemoWriter& w_;
  const ParserContext& ctx_;
  EntityTables& tables_;
  EntityRewriteWork& work_;
  SliceReader& r_;
};

// Copies data bits [pos, to) and moves pos there.
Status copy_up_to(ByteView data, std::uint64_t& pos, std::uint64_t to, BitStreamWriter& out) {
  // Example: with pos 10 and to 25, bits 10 to 24 are copied and pos becomes 25; a target below
  // pos means the edits are not in bit order.
  if (to < pos) return TickreelError::io("entity edits out of order");
  if (auto st = copy_bits(data, pos, to - pos, out); !st) return st;
  pos = to;
  return Status::success();
}

// Walks the edits in order, copying each untouched stretch of the input before writing an edit; a
// replacement skips the old value's bits by setting pos to their end, while inserts and appends
// leave pos where it was, so the original finishing op is copied right after the inserted paths.
Result<Bytes> rebuild_entity_data(const FieldPathCodec& codec, ByteView data, const std::vector<EntityEdit>& edits) {
  Bytes out;
  out.reserve(data.size());
  BitStreamWriter writer(out);
  std::uint64_t pos = 0;
  for (const EntityEdit& edit : edits) {
    Status st;
    if (const auto* replace = std::get_if<ReplaceValue>(&edit)) {
      st = copy_up_to(data, pos, replace->start, writer);
      if (st) st = writer.append_bits_from_bytes(replace->bits, replace->bit_count);
      pos = replace->end;
    } else if (const auto* insert = std::get_if<InsertPaths>(&edit)) {
      st = copy_up_to(data, pos, insert->position, writer);
      if (st) st = write_field_paths(codec, writer, insert->previous, insert->paths);
    } else if (const auto* append = std::get_if<AppendValues>(&edit)) {
      st = copy_up_to(data, pos, append->position, writer);
      for (const auto& field : append->fields) {
        if (!st) break;
        st = writer.append_bits_from_bytes(field.bits, field.bit_count);
      }
    }
    if (!st) return st.take_error();
  }
  // The rest of the input is copied through the end of its last byte, and the output is then
  // padded to a whole byte.
  if (auto st = copy_up_to(data, pos, std::uint64_t{data.size()} * 8, writer); !st) return st.take_error();
  writer.align();
  return out;
}

}  // namespace

// Answers an empty optional when no rewriter changed anything, so the caller keeps the message as
// it came.
Result<std::optional<Bytes>> rewrite_packet_entities(DemoWriter& w, ByteView bytes) {
  auto decoded = decode_svc_packet_entities(bytes);
  if (!decoded) return decoded.take_error();
  CSvcMsgPacketEntities& message = decoded.value();
  if (!message.entity_data) return std::optional<Bytes>{};
  const Bytes& data = *message.entity_data;

  EntityTables& tables = w.parser->context.entity;
  EntityRewriteWork& work = w.entity_work;
  // Edits are kept per message; nothing left from an earlier message may reach this rebuild.
  work.edits.clear();
  if (tables.class_id_bits > 32) return TickreelError::malformed("class id width above 32 bits");
  prepare_entity_slots(tables);  // entity data can come before any class info

  SliceReader r(data);
  EntityPass pass(w, r);
  // A missing or negative count means no entries.
  const std::int32_t entries = std::max(0, message.updated_entries.value_or(0));
  std::int64_t index = -1;
  for (std::int32_t n = 0; n < entries; ++n) {
    // Indices are delta-coded from -1: deltas 0, 0, 3 give entities 0, 1 and 5.
    index += static_cast<std::int64_t>(r.read_ubitvar()) + 1;
    // Two bits choose the command: 0 updates, 1 does nothing, 2 creates and 3 falls to the delete
    // branch.
    const auto command = static_cast<unsigned>(r.read_bits(2));
    if (r.overrun()) return TickreelError::malformed("entity data ends before its announced entries");
    if (index >= static_cast<std::int64_t>(kMaxEntities)) {
      return TickreelError::malformed("entity index " + std::to_string(index) + " is 8192 or above");
    }
    Entity& slot = tables.entities[static_cast<std::size_t>(index)];
    switch (command) {
      case 1: break;  // nothing
      case 0: {       // update: the entity is out of its slot while the rewriters see it
        if (slot.cls == tables.placeholder_class) {
          return TickreelError::malformed("update of entity " + std::to_string(index) + ", which was never created");
        }
        // While the rewriters see the entity, its slot holds only the class; the entity is moved
        // back even when the pass failed, before the error is returned.
        Entity entity = std::move(slot);
        slot = Entity{};
        slot.cls = entity.cls;
        Status st = pass.decide_and_rewrite(EntityEvent::Updated, entity);
        slot = std::move(entity);
        if (!st) return st.take_error();
        break;
      }
      case 2: {  // create from the class's baseline
        // The class id takes the width set from the server info, the serial 17 bits, and one
        // varint is read and dropped.
        const auto class_id = static_cast<std::uint32_t>(r.read_bits(tables.class_id_bits));
        const auto serial = static_cast<std::uint32_t>(r.read_bits(17));
        (void)r.read_varint32();
        if (class_id >= tables.classes.size()) {
          return TickreelError::malformed("entity " + std::to_string(index) + " created with class id " +
                                          std::to_string(class_id) + ", which is not known");
        }
        std::shared_ptr<EntityClass> cls = tables.classes[class_id];
        const auto key = static_cast<std::int32_t>(class_id);
        auto baseline = class_baseline(tables, key, *cls);
        if (!baseline) return baseline.take_error();
        Entity entity;
        entity.index = static_cast<std::int32_t>(index);
        entity.serial = serial;
        entity.cls = std::move(cls);
        entity.state = copy_field_state(**baseline);
        // The copied baseline's node count is charged to the new entity.
        if (auto st = charge_nodes(tables, entity, tables.baseline_nodes[key]); !st) return st.take_error();
        Status st = pass.decide_and_rewrite(EntityEvent::Created, entity);
        // The slot's previous occupant is about to be overwritten, so its nodes leave the live
        // count; the new entity goes into the slot even when the pass failed.
        tables.live_nodes -= slot.nodes;
        slot = std::move(entity);
        if (!st) return st.take_error();
        break;
      }
      default:  // delete: the state and class stay in the slot
        // Index -1 marks the slot deleted; its nodes stay charged.
        slot.index = -1;
        break;
    }
  }

  if (work.edits.empty()) return std::optional<Bytes>{};
  // A moved-from vector is left in an unspecified state, hence the explicit clear that keeps the
  // work buffer ready for the next message.
  const std::vector<EntityEdit> edits = std::move(work.edits);
  work.edits.clear();
  auto rebuilt = rebuild_entity_data(*tables.decoder.codec, data, edits);
  if (!rebuilt) return rebuilt.take_error();
  message.entity_data = std::move(rebuilt.value());
  message.serialized_entities.reset();
  return std::optional<Bytes>(encode_svc_packet_entities(message));
}

}  // namespace tickreel
