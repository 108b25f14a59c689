// Filling the entity tables: serializers from send tables, classes from class info, instance baselines,
// and entity creations, updates and deletions from PacketEntities.
#include <string>
#include <unordered_map>

#include "entity/entity.h"
#include "entity/entity_reader.h"
#include "tickreel/proto/demo_messages.h"
#include "tickreel/proto/net_messages.h"
#include "tickreel/stream/slice_reader.h"

namespace tickreel {
namespace {

// Asks the reader for its overrun flag only when its type has one. A reader type without overrun()
// counts as never overrunning.
template <class Reader>
bool overran(const Reader& r) {
  if constexpr (requires { r.overrun(); }) {
    return r.overrun();
  } else {
    return false;
  }
}

// Fields of these container templates become variable arrays, and their element type comes from
// the template argument.
bool is_vector_base(const std::string& base) {
  return base == "CUtlVector" || base == "CNetworkUtlVectorBase" || base == "CUtlVectorEmbeddedNetworkVar";
}

// Decoders that read a bit count from the parameters read at most 32 bits.
bool bit_count_ok(const FieldDecoder& d) {
  switch (d.kind) {
    case FieldDecoderKind::Float:
    case FieldDecoderKind::Vector:
    case FieldDecoderKind::QuantizedFloat:
    case FieldDecoderKind::QAngle:
      // A negative bit count from the message fails here as well as one above 32.
      return d.params.bit_count >= 0 && d.params.bit_count <= 32;
    default:
      return true;
  }
}

// Turns one flattened-serializer message into serializers. Fields are built by index on first use
// and cached in built_, so a field listed by several serializers is one shared Field. Type texts
// and send-node names are shared through types_ and send_nodes_. Derived serializers of pointer
// fields are only recorded while fields are built, and are resolved at the end of build() once the
// message's serializers exist.
class SendTablesBuilder {
 public:
  SendTablesBuilder(const EntityTables& tables, const CSvcMsgFlattenedSerializer& message)
      : tables_(tables), message_(message), built_(message.fields.size()) {}

  // `out` doubles as the lookup for nested serializers. A nested serializer is therefore found
  // only when it precedes its user in the message or came from an earlier message.
  Status build(std::unordered_map<std::string, std::shared_ptr<Serializer>>& out) {
    for (const auto& entry : message_.serializers) {
      const std::string* name = nullptr;
      if (auto st = symbol(entry.serializer_name_sym, "serializer name", name); !st) return st;
      auto serializer = std::make_shared<Serializer>();
      serializer->fields.reserve(entry.fields_index.size());
      for (const std::int32_t index : entry.fields_index) {
        // The index comes from the message, so it is range-checked before it reaches built_ or
        // message_.fields.
        if (index < 0 || static_cast<std::size_t>(index) >= built_.size()) {
          return TickreelError::malformed("send tables: field index " + std::to_string(index) + " of serializer " +
                                          *name + " is outside the field list");
        }
        auto& field = built_[static_cast<std::size_t>(index)];
        // The field is built only when its slot is still empty; later serializers that list the
        // same index reuse the pointer.
        if (!field) {
          if (auto st = build_field(message_.fields[static_cast<std::size_t>(index)], *name, out, field); !st) return st;
        }
        serializer->fields.push_back(field);
      }
      // A serializer name repeated in the message replaces the earlier entry in `out`.
      out[*name] = std::move(serializer);
    }
    // Derived serializers of pointer fields, found among all serializers of this message and earlier ones.
    for (auto& [field, names] : polymorphic_names_) {
      for (const std::string* n : names) {
        std::shared_ptr<Serializer> found;
        if (auto it = out.find(*n); it != out.end()) {
          found = it->second;
        } else if (auto jt = tables_.serializers.find(*n); jt != tables_.serializers.end()) {
          found = jt->second;
        }
        // A name found in neither map still adds an entry, a null one, which keeps positions so
        // that type index t maps to entry t − 1. decoder_for_path rejects paths through that
        // entry.
        field->polymorphic.push_back(std::move(found));
      }
    }
    return Status::success();
  }

 private:
  // Points `text` into message_.symbols, valid as long as the message is. An absent reference
  // yields a static empty string without error, while a present one outside the list is malformed.
  Status symbol(const std::optional<std::int32_t>& ref, const char* what, const std::string*& text) const {
    static const std::string kEmpty;
    if (!ref) {
      text = &kEmpty;
      return Status::success();
    }
    if (*ref < 0 || static_cast<std::size_t>(*ref) >= message_.symbols.size()) {
      return TickreelError::malformed(std::string("send tables: ") + what + " symbol " + std::to_string(*ref) +
                                      " is outside the symbol list");
    }
    text = &message_.symbols[static_cast<std::size_t>(*ref)];
    return Status::success();
  }

  Status build_field(const CSvcMsgFlattenedSerializer::ProtoFlattenedSerializerFieldT& msg,
                     const std::string& serializer_name,
                     const std::unordered_map<std::string, std::shared_ptr<Serializer>>& pending,
                     std::shared_ptr<Field>& out) {
    const std::string* type_text = nullptr;
    const std::string* name = nullptr;
    const std::string* nested_name = nullptr;
    const std::string* encoder = nullptr;
    if (auto st = symbol(msg.var_type_sym, "type", type_text); !st) return st;
    if (auto st = symbol(msg.var_name_sym, "field name", name); !st) return st;
    if (auto st = symbol(msg.field_serializer_name_sym, "nested serializer", nested_name); !st) return st;
    if (auto st = symbol(msg.var_encoder_sym, "encoder", encoder); !st) return st;

    auto field = std::make_shared<Field>();
    field->name = *name;

    if (msg.send_node_sym) {
      const std::string* node = nullptr;
      if (auto st = symbol(msg.send_node_sym, "send node", node); !st) return st;
      // Empty and "(root)" send nodes leave send_node null. Any other is shared by symbol index,
      // so fields naming the same symbol point to one string.
      if (!node->empty() && *node != "(root)") {
        auto& shared = send_nodes_[*msg.send_node_sym];
        if (!shared) shared = std::make_shared<const std::string>(*node);
        field->send_node = shared;
      }
    }

    std::shared_ptr<Serializer> nested;
    // A nested name found in neither map leaves nested null, and the field is then classified by
    // its type alone.
    if (msg.field_serializer_name_sym) {
      if (auto it = pending.find(*nested_name); it != pending.end()) {
        nested = it->second;
      } else if (auto jt = tables_.serializers.find(*nested_name); jt != tables_.serializers.end()) {
        nested = jt->second;
      }
    }

    // Each distinct type text is parsed once per builder, and the result is shared between fields.
    auto& type = types_[*type_text];
    if (!type) {
      auto parsed = parse_field_type(*type_text);
      if (!parsed) return TickreelError::malformed("send tables: malformed field type \"" + *type_text + "\"");
      type = std::make_shared<const FieldType>(std::move(*parsed));
    }
    field->type = type;

    FieldParams params;
    // Absent parameters default to zero.
    params.encode_flags = static_cast<std::int32_t>(msg.encode_flags.value_or(0));
    params.bit_count = static_cast<std::int32_t>(msg.bit_count.value_or(0));
    params.low_value = msg.low_value.value_or(0.0f);
    params.high_value = msg.high_value.value_or(0.0f);
    params.encoding = field_encoding_for(*name, *encoder);

    // For a pointer to a serializer, the decoder reads only a presence bit. Derived-serializer
    // names are kept by pointer into the symbol list until build() resolves them.
    if (nested && type->pointer) {
      if (!msg.polymorphic_types.empty()) {
        auto& names = polymorphic_names_.emplace_back(field.get(), std::vector<const std::string*>{}).second;
        for (const auto& poly : msg.polymorphic_types) {
          const std::string* poly_name = nullptr;
          std::optional<std::int32_t> ref;
          if (poly.polymorphic_field_serializer_name_sym) {
            ref = static_cast<std::int32_t>(*poly.polymorphic_field_serializer_name_sym);
          }
          if (auto st = symbol(ref, "derived serializer", poly_name); !st) return st;
          names.push_back(poly_name);
        }
      }
      field->kind = FieldKind::SerializerPointer;
      field->decoder.kind = FieldDecoderKind::Boolean;
      field->nested = std::move(nested);
    } else if (nested) {
      field->kind = FieldKind::SerializerArray;
      field->decoder.kind = FieldDecoderKind::Unsigned32;
      field->nested = std::move(nested);
    } else if (is_vector_base(type->base)) {
      if (!type->template_arg) {
        return TickreelError::malformed("send tables: vector type \"" + *type_text + "\" has no element type");
      }
      field->kind = FieldKind::VariableArray;
      field->decoder.kind = FieldDecoderKind::Unsigned32;
      field->element_decoder = choose_field_decoder(type->template_arg->base, params);
      if (!bit_count_ok(field->element_decoder)) return bad_bit_count(*name);
    } else if (type->count > 0 && type->base != "char") {
      field->kind = FieldKind::FixedArray;
      field->decoder = choose_field_decoder(type->base, params);
    } else {
      field->kind = FieldKind::Simple;
      field->decoder = choose_field_decoder(type->base, params);
    }
    // This check covers every kind. For the array kinds the decoder is the Unsigned32 count, which
    // passes.
    if (!bit_count_ok(field->decoder)) return bad_bit_count(*name);

    // Every field of the CCSGameModeRules serializer, and any field named m_pGameModeRules, gets a
    // fresh PolymorphicPointer decoder. read_entity_fields reads it as a presence bit plus a type
    // index, and the parameters chosen above are dropped.
    if (serializer_name == "CCSGameModeRules" || *name == "m_pGameModeRules") {
      field->decoder = FieldDecoder{};
      field->decoder.kind = FieldDecoderKind::PolymorphicPointer;
    }
    out = std::move(field);
    return Status::success();
  }

  static TickreelError bad_bit_count(const std::string& name) {
    return TickreelError::malformed("send tables: field " + name + " has a bit count above 32");
  }

  const EntityTables& tables_;
  const CSvcMsgFlattenedSerializer& message_;
  std::vector<std::shared_ptr<Field>> built_;
  std::unordered_map<std::string, std::shared_ptr<const FieldType>> types_;
  std::unordered_map<std::int32_t, std::shared_ptr<const std::string>> send_nodes_;
  std::vector<std::pair<Field*, std::vector<const std::string*>>> polymorphic_names_;
};

// Counts nodes added to a slot's state against the budget of all slots.
Status charge(EntityTables& tables, Entity& slot, std::size_t nodes) {
  slot.nodes += nodes;
  tables.live_nodes += nodes;
  // The counts are added before the check, so a failing charge still leaves them counted; the
  // caller stops at the error either way.
  if (tables.live_nodes > kMaxLiveEntityNodes) {
    return TickreelError::malformed("entity states grow beyond " + std::to_string(kMaxLiveEntityNodes) + " nodes");
  }
  return Status::success();
}

// A sink without a function accepts every event. Otherwise its status is passed back, and a
// failure stops the entry loop.
Status call_sink(EntitySink sink, EntityEvent event, const Entity& entity) {
  if (!sink.call) return Status::success();
  return sink.call(sink.self, event, entity);
}

}  // namespace

// Fills only what is missing: a path array with at least kMaxFieldPathsPerUpdate entries is kept,
// and a shorter one is replaced by that many root paths.
void prepare_entity_decoder(EntityDecoder& decoder) {
  if (!decoder.codec) decoder.codec = build_field_path_decoder();
  if (decoder.paths.size() < kMaxFieldPathsPerUpdate) decoder.paths.assign(kMaxFieldPathsPerUpdate, FieldPath::root());
}

EntityDecoder new_entity_decoder() {
  EntityDecoder d;
  prepare_entity_decoder(d);
  return d;
}

// The placeholder class has the empty serializer, so even slots that never held an entity have a
// class with a serializer.
EntityTables::EntityTables()
    : empty_serializer(std::make_shared<Serializer>()), placeholder_class(std::make_shared<EntityClass>()) {
  placeholder_class->serializer = empty_serializer;
  decoder.codec = build_field_path_decoder();  // a few dozen nodes; the path array waits for the first update
}

void prepare_entity_slots(EntityTables& tables) {
  // At full size the slots, and the entities in them, are left as they are.
  if (tables.entities.size() == kMaxEntities) return;
  tables.entities.resize(kMaxEntities);
  for (auto& e : tables.entities) {
    // The placeholder is what apply_entity_data takes to mean the slot was never created.
    if (!e.cls) e.cls = tables.placeholder_class;
  }
}

// The data is a varint length followed by that many bytes of the flattened-serializer message.
// Serializers are merged into the tables only after the whole message built, so a failing message
// adds none; a name already present is replaced.
Status apply_send_tables(EntityTables& tables, const CDemoSendTables& message) {
  static const Bytes kNone;
  const Bytes& data = message.data ? *message.data : kNone;
  if (data.empty()) return Status::success();  // no serializer message: nothing to store
  SliceReader r(data);
  const std::uint32_t size = r.read_varint32();
  const auto bytes = r.read_message_bytes(size);
  if (!bytes) return TickreelError::malformed("send tables: the serializer message is longer than the data");
  auto decoded = decode_svc_flattened_serializer(*bytes);
  if (!decoded) return decoded.take_error();

  std::unordered_map<std::string, std::shared_ptr<Serializer>> built;
  SendTablesBuilder builder(tables, decoded.value());
  if (auto st = builder.build(built); !st) return st;
  for (auto& [name, serializer] : built) tables.serializers[name] = std::move(serializer);
  return Status::success();
}

// Every class is made first and stored only once all have serializers, so one class without a
// serializer leaves the tables unchanged. Classes are appended to `classes`, where a create looks
// its class up by position.
Status apply_class_info(EntityTables& tables, const CDemoClassInfo& message) {
  std::vector<std::shared_ptr<EntityClass>> made;
  made.reserve(message.classes.size());
  for (const auto& c : message.classes) {
    auto cls = std::make_shared<EntityClass>();
    // An absent class id or name defaults to 0 or the empty string.
    cls->class_id = static_cast<std::int32_t>(c.class_id.value_or(0));
    cls->network_name = c.network_name.value_or(std::string());
    const auto it = tables.serializers.find(cls->network_name);
    if (it == tables.serializers.end()) {
      return TickreelError::malformed("class info: class " + cls->network_name + " has no serializer");
    }
    cls->serializer = it->second;
    made.push_back(std::move(cls));
  }
  for (auto& cls : made) {
    tables.classes_by_name[cls->network_name] = cls;
    tables.classes.push_back(std::move(cls));
  }
  prepare_entity_slots(tables);  // entities of these classes can come from now on
  return Status::success();
}

void store_baseline(EntityTables& tables, std::int32_t class_id, std::shared_ptr<const Bytes> bytes) {
  tables.baseline_bytes[class_id] = std::move(bytes);
}

Result<const FieldState*> class_baseline(EntityTables& tables, std::int32_t class_id, const EntityClass& cls) {
  // Decoded baselines are cached per class id, so a class's baseline is decoded at most once.
  if (auto found = tables.baselines.find(class_id); found != tables.baselines.end()) return &found->second;
  FieldState decoded;
  std::size_t nodes = 0;
  // Missing or null bytes give an empty state with zero nodes, which is cached like a decoded one.
  // A failing decode caches nothing.
  if (auto raw = tables.baseline_bytes.find(class_id); raw != tables.baseline_bytes.end() && raw->second) {
    SliceReader br(*raw->second);
    if (auto st = read_entity_fields(tables.decoder, br, *cls.serializer, decoded, &nodes); !st) {
      return TickreelError::malformed("instance baseline of class " + cls.network_name + ": " + st.error().message());
    }
  }
  tables.baseline_nodes[class_id] = nodes;
  return &tables.baselines.emplace(class_id, std::move(decoded)).first->second;
}

// Each entry is an index delta, a two-bit command and that command's data, applied to the slots in
// order. The first error stops the loop, and entries already applied stay applied.
Status apply_entity_data(EntityTables& tables, ByteView data, std::int32_t updated_entries, EntitySink sink) {
  prepare_entity_slots(tables);
  SliceReader r(data);
  // The class id of a create is read with this many bits, so the width must fit one 32-bit read.
  if (tables.class_id_bits > 32) return TickreelError::malformed("class id width above 32 bits");
  // Each entry advances the index by its delta plus one, starting from −1. For example, deltas 0,
  // 0 and 4 give entities 0, 1 and 6.
  std::int64_t index = -1;
  for (std::int32_t n = 0; n < updated_entries; ++n) {
    index += static_cast<std::int64_t>(r.read_ubitvar()) + 1;
    const auto command = static_cast<unsigned>(r.read_bits(2));
    // The reader is checked after the delta and command are read, before the index is used.
    if (overran(r)) return TickreelError::malformed("entity data ends before its announced entries");
    // Both bounds hold from here on: the index is at least 0 and below kMaxEntities.
    if (index >= static_cast<std::int64_t>(kMaxEntities)) {
      return TickreelError::malformed("entity index " + std::to_string(index) + " is 8192 or above");
    }
    Entity& slot = tables.entities[static_cast<std::size_t>(index)];
    switch (command) {
      case 1:  // no change
        break;
      case 0: {  // update
        // A slot still holding the placeholder class was never created, so it has no serializer to
        // update against.
        if (slot.cls == tables.placeholder_class) {
          return TickreelError::malformed("update of entity " + std::to_string(index) + ", which was never created");
        }
        std::size_t added = 0;
        const Status st = read_entity_fields(tables.decoder, r, *slot.cls->serializer, slot.state, &added);
        // The charge comes before the read's status is checked: values read before a fault stay in
        // the state, so their nodes count against the budget too.
        if (auto budget = charge(tables, slot, added); !budget) return budget;
        if (!st) return st;
        if (auto hook = call_sink(sink, EntityEvent::Updated, slot); !hook) return hook;
        break;
      }
      case 2: {  // create
        const auto class_id = static_cast<std::uint32_t>(r.read_bits(tables.class_id_bits));
        // After the 17-bit serial, a varint is read and dropped, which keeps the reader at the
        // start of the entity's field data.
        const auto serial = static_cast<std::uint32_t>(r.read_bits(17));
        (void)r.read_varint32();
        if (class_id >= tables.classes.size()) {
          return TickreelError::malformed("entity " + std::to_string(index) + " created with class id " +
                                          std::to_string(class_id) + ", which is not known");
        }
        // The class id is a position in `classes`, the class-info order.
        std::shared_ptr<EntityClass> cls = tables.classes[class_id];
        const auto key = static_cast<std::int32_t>(class_id);
        auto baseline = class_baseline(tables, key, *cls);
        if (!baseline) return baseline.take_error();
        slot.index = static_cast<std::int32_t>(index);
        slot.serial = serial;
        slot.cls = std::move(cls);
        // The slot's old state is replaced by a copy of the class baseline. Its old node count is
        // therefore taken off the total, and the baseline's count is charged again for the copy.
        slot.state = copy_field_state(**baseline);
        tables.live_nodes -= slot.nodes;
        slot.nodes = 0;
        std::size_t added = 0;
        const Status st = read_entity_fields(tables.decoder, r, *slot.cls->serializer, slot.state, &added);
        if (auto budget = charge(tables, slot, tables.baseline_nodes[key] + added); !budget) return budget;
        if (!st) return st;
        if (auto hook = call_sink(sink, EntityEvent::Created, slot); !hook) return hook;
        break;
      }
      default: {  // delete
        // The sink sees the entity before its index is cleared; the class and state stay in the
        // slot.
        if (auto st = call_sink(sink, EntityEvent::Deleted, slot); !st) return st;
        slot.index = -1;
        break;
      }
    }
  }
  return Status::success();
}

Status apply_packet_entities(EntityTables& tables, const CSvcMsgPacketEntities& message, EntitySink sink) {
  // Absent entity data reads as empty, and a negative entry count is clamped to zero.
  const ByteView data = message.entity_data ? ByteView(*message.entity_data) : ByteView();
  const std::int32_t entries = message.updated_entries.value_or(0);
  return apply_entity_data(tables, data, entries < 0 ? 0 : entries, sink);
}

}  // namespace tickreel
