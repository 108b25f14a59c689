/*
 * Implements the classes and entities subcommands: each opens the demo file, registers one
 * observer and runs the parser. classes uses SignOnReader to stop at the first tick, then prints
 * either every class of the sign-on or one class's field list. entities uses EntityPrinter: at the
 * first tick it resolves the class and field names into field paths, then at each tick end inside
 * the range it prints one JSON line for that class's live entities. Early stops are an observer
 * error carrying kStopMessage, which the commands tell apart from real failures. value_json shows
 * handle fields as {index, serial}, finding their declared type through field_for_path.
 */
#include "entity_commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_map>

#include "cli_args.h"
#include "entity/entity.h"
#include "entity/field_lookup.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/byte_source.h"

namespace {

using nlohmann::ordered_json;
using namespace tickreel;
using tickreel_cli::kExitOk;
using tickreel_cli::read_arguments;
using tickreel_cli::usage_error;

// Every failure names the file it is about.
int fail(std::string_view file, const std::string& message) { return tickreel_cli::read_failed(file, message); }

// Printed under a usage error; kClassesHelp is printed for --help.
constexpr const char* kClassesUsage = "usage: tickreel classes FILE [--fields CLASS]";
constexpr const char* kClassesHelp = R"(usage: tickreel classes FILE [--fields CLASS]

Reads the start of the demo, up to its first tick, and prints its entity classes, one JSON line each:
  {"id":38,"name":"CCSPlayerPawn","fields":214}
id is the class's number in the demo, fields the number of top-level fields of the class.

  --fields CLASS  print instead every field of CLASS, nested fields included, one JSON line each, with
                  the name that "tickreel entities --field" takes and the field's declared type:
                    {"name":"m_iHealth","type":"int32"}
                    {"name":"m_pWeaponServices.m_hMyWeapons","type":"CNetworkUtlVectorBase<CHandle<...>>",
                     "elements":"variable"}
                  An array field carries "elements": its length, or "variable". Its name gives the
                  number of elements in use for a variable one; its elements are NAME.0000, NAME.0001,
                  ... and a field inside the elements of a nested list is shown as NAME.NNNN.FIELD,
                  NNNN standing for the four-digit element number. A class with a body component also
                  lists "position" (see "tickreel entities --help"). An unknown CLASS is an error.
)";

constexpr const char* kEntitiesUsage =
    "usage: tickreel entities FILE --class NAME [--field NAME]... [--ticks FIRST:LAST]";
constexpr const char* kEntitiesHelp = R"(usage: tickreel entities FILE --class NAME [--field NAME]...
                         [--ticks FIRST:LAST]

Decodes the entities of the demo and prints, for each tick at whose end entities of the class exist,
one JSON line:
  {"tick":T,"class":"CCSPlayerPawn","entities":[{"index":I,"serial":S,"fields":{...}},...]}
index is the entity's slot (0 to 8191) and serial the number that tells apart the entities that held
that slot one after the other.

  --class NAME        the entity class (list them with "tickreel classes FILE"). A name the demo does
                      not have is refused once the demo's classes are known, before any tick is read.
  --field NAME        a field to print; repeat it for more. Names as "tickreel classes FILE --fields
                      CLASS" lists them; a nested name may leave out the group between the component
                      and the field ("CBodyComponent.m_cellX" for its full name
                      "CBodyComponent.m_skeletonInstance.m_vecOrigin.m_cellX"). An unknown name is
                      refused before any tick is read. A field an entity has no value for prints as
                      null. Without --field every field with a value is printed, which for a whole
                      demo runs to hundreds of megabytes: then --ticks is required.
  --ticks FIRST:LAST  only the ticks from FIRST to LAST, both included; "FIRST:" runs to the end and
                      ":LAST" starts at the beginning. Reading stops after LAST.

Values are numbers, texts and true/false; vectors and angles are arrays [x, y, z] (angles in degrees:
pitch, yaw, roll). Entity handles (fields of the types CHandle<...>, CEntityHandle and
CGameSceneNodeHandle, and their array elements) are shown as the entity they point to,
{"index":I,"serial":S} as above, or null when they point to none.
"position" is the world position [x, y, z] of an entity with a body component: on each axis
cell * 512 - 16384 + offset, from the cell (CBodyComponent.m_cellX, m_cellY, m_cellZ) and the offset
within it (CBodyComponent.m_vecX, m_vecY, m_vecZ). Ask for it with --field position; without --field it
stands in place of those six parts.
)";

// The six parts of a world position, in the order x, y, z of the cells and then of the offsets.
constexpr const char* kPositionParts[6] = {"CBodyComponent.m_cellX", "CBodyComponent.m_cellY",
                                           "CBodyComponent.m_cellZ", "CBodyComponent.m_vecX",
                                           "CBodyComponent.m_vecY",  "CBodyComponent.m_vecZ"};
// A pseudo-field name: accepted by --field and used as the output key for the computed world
// position.
constexpr const char* kPositionName = "position";
// Cells of 2^9 units, counted from -16384 on each axis.
constexpr double kCellUnits = 512.0;
// Example: cell 40 with offset 100 gives 40 * 512 - 16384 + 100 = 4196.
constexpr double kCellOrigin = -16384.0;

// An entity handle: the slot in its low 14 bits, the serial above; slot 16383 points to nothing.
constexpr std::uint32_t kHandleIndexBits = 14;
// 16383: all 14 index bits set. Example: handle (3 << 14) | 17 = 49169 gives index 17, serial 3.
constexpr std::uint32_t kHandleIndexMask = (1u << kHandleIndexBits) - 1;

// JSON has no NaN or infinity, so such floats print as null.
ordered_json float_json(float f) { return std::isfinite(f) ? ordered_json(f) : ordered_json(nullptr); }

ordered_json handle_json(std::uint64_t handle) {
  if ((handle & kHandleIndexMask) == kHandleIndexMask) return nullptr;
  // The serial is taken as the 18 bits above the index.
  return ordered_json{{"index", handle & kHandleIndexMask}, {"serial", (handle >> kHandleIndexBits) & 0x3FFFF}};
}

// Chooses the JSON form by the variant's alternative. Floats and float arrays go through
// float_json; bool and string are kept as they are. Unsigned integers become handle objects only
// when `handle` is set, and every other alternative is printed as int64.
ordered_json value_json(const FieldValue& v, bool handle) {
  return std::visit(
      [handle](const auto& x) -> ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, float>) {
          return float_json(x);
        } else if constexpr (std::is_same_v<T, std::array<float, 2>> || std::is_same_v<T, std::array<float, 3>> ||
                             std::is_same_v<T, std::array<float, 4>>) {
          ordered_json a = ordered_json::array();
          for (float f : x) a.push_back(float_json(f));
          return a;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_unsigned_v<T>) {
          if (handle) return handle_json(x);
          return static_cast<std::uint64_t>(x);
        } else {
          return static_cast<std::int64_t>(x);
        }
      },
      v);
}

// The declared type as text: base, template argument, array length.
std::string type_text(const FieldType& t) {
  // Recursive over template arguments. Example: base CHandle with argument C_BaseEntity gives
  // "CHandle<C_BaseEntity>"; count 3 on float32 gives "float32[3]".
  std::string out = t.base;
  if (t.template_arg) out += "<" + type_text(*t.template_arg) + ">";
  if (t.count > 0) out += "[" + std::to_string(t.count) + "]";
  return out;
}

// Only the base name is compared, so a CHandle of any argument counts.
bool is_handle_type(const FieldType& t) {
  return t.base == "CHandle" || t.base == "CEntityHandle" || t.base == "CGameSceneNodeHandle";
}

// The field that a path ends in, and whether the path names one of its elements rather than the field
// itself (a fixed array's element, or a variable array's element rather than its length). The walk follows
// decoder_for_path; nullptr when the path leaves the serializer.
const Field* field_for_path(const Serializer& serializer, const FieldPath& path, const FieldStateList& state,
                            bool& element) {
  // The first component selects a top-level field. After that, arrays take one element index that
  // must be the last component. A serializer array takes an element index and then a nested field
  // index, two components. A serializer pointer takes one nested field index. A simple field takes
  // none.
  element = false;
  const std::uint32_t last = path.last;
  if (last >= kFieldPathComponents) return nullptr;
  // Components are stored signed; the cast turns a negative one into a large value that fails the
  // size checks below.
  auto index_of = [&](std::uint32_t i) { return static_cast<std::uint16_t>(path.components[i]); };
  const auto* fields = &serializer.fields;
  if (index_of(0) >= fields->size()) return nullptr;
  const Field* f = (*fields)[index_of(0)].get();
  for (std::uint32_t i = 1;;) {
    // All components consumed: the path names f itself.
    if (i > last) return f;
    switch (f->kind) {
      case FieldKind::Simple: return nullptr;
      case FieldKind::FixedArray:
      case FieldKind::VariableArray:
        element = i == last;
        return element ? f : nullptr;
      case FieldKind::SerializerArray:
        if (i == last) return f;  // an element index alone reads the element count
        fields = &f->nested->fields;
        // The nested field index is the component after the element index; every element shares
        // the same nested serializer.
        if (index_of(i + 1) >= fields->size()) return nullptr;
        f = (*fields)[index_of(i + 1)].get();
        i += 2;
        break;
      case FieldKind::SerializerPointer: {
        const Serializer* nested = f->nested.get();
        // For a polymorphic pointer, the type_index stored in the state at the pointer's own path
        // picks the serializer. 0 keeps the declared one, 1 picks polymorphic[0], and an index
        // beyond the list ends the walk with nullptr.
        if (!f->polymorphic.empty()) {
          FieldPath prefix = path;
          prefix.last = i - 1;
          const FieldState* node = field_state_get(state, prefix);
          if (node && node->type_index != 0) {
            nested = node->type_index <= f->polymorphic.size() ? f->polymorphic[node->type_index - 1].get() : nullptr;
          }
        }
        if (!nested) return nullptr;
        fields = &nested->fields;
        if (index_of(i) >= fields->size()) return nullptr;
        f = (*fields)[index_of(i)].get();
        i += 1;
        break;
      }
    }
  }
}

// A simple field is a handle by its own type. A fixed array's elements share its type, which
// carries the count. A variable array's elements have its template argument as their type. An
// array's own value (element false) is never a handle.
bool holds_handle(const Field& f, bool element) {
  switch (f.kind) {
    case FieldKind::Simple: return is_handle_type(*f.type);
    case FieldKind::FixedArray: return element && is_handle_type(*f.type);
    case FieldKind::VariableArray: return element && f.type->template_arg && is_handle_type(*f.type->template_arg);
    default: return false;
  }
}

// Stops the run once the command has what it needs; run_parser then returns this observer's error.
constexpr const char* kStopMessage = "tickreel: stopped on purpose";

// A match needs both kind Other and this exact message; any other observer error is treated as a
// real failure.
bool stopped_on_purpose(const Status& status) {
  return !status.ok() && status.error().kind() == ErrorKind::Other && status.error().message() == kStopMessage;
}

// A file that cannot be opened returns the source's error before any parsing.
Result<std::unique_ptr<DemoParser>> open_parser(const std::string& path) {
  auto source = open_file_source(path);
  if (!source) return source.take_error();
  return open_demo_parser(std::move(source.value()));
}

// Reads the sign-on (classes and their fields) and stops at the first tick.
class SignOnReader : public Observer {
 public:
  ObserverInterests interests() const override { return interest::kDecodeEntities | interest::kTickStart; }
  // Failing at the first tick ends the run once the sign-on is read, with the class tables already
  // filled.
  HookResult on_tick_start(const ParserContext&) override { return ObserverError{kStopMessage}; }
};

// A class's resolved output: the paths of the asked fields, whether each holds a handle, and the paths
// of the position parts.
struct ClassView {
  const EntityClass* cls = nullptr;
  std::vector<std::string> names;
  // Parallel to names, one entry per --field in order.
  std::vector<std::optional<FieldPath>> paths;  // nullopt: the position
  // Set only when all six position parts resolve for the class.
  std::optional<std::array<FieldPath, 6>> position;
};

// nullopt as soon as one part has no path, so a class without those body component fields gets no
// position.
std::optional<std::array<FieldPath, 6>> position_paths(const Serializer& serializer) {
  std::array<FieldPath, 6> out;
  for (int i = 0; i < 6; ++i) {
    auto path = field_path_for_name(serializer, kPositionParts[i]);
    if (!path) return std::nullopt;
    out[static_cast<std::size_t>(i)] = path.value();
  }
  return out;
}

// The whole position is null if any part has no value or holds a non-numeric (or bool) value.
ordered_json position_json(const Entity& e, const std::array<FieldPath, 6>& parts) {
  double v[6];
  for (int i = 0; i < 6; ++i) {
    auto value = field_value_by_path(e.state, *e.cls, parts[static_cast<std::size_t>(i)]);
    if (!value) return nullptr;
    const auto number = std::visit(
        [](const auto& x) -> std::optional<double> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) return static_cast<double>(x);
          return std::nullopt;
        },
        *value.value());
    if (!number) return nullptr;
    v[i] = *number;
  }
  ordered_json out = ordered_json::array();
  for (int axis = 0; axis < 3; ++axis) {
    // v[axis] is the cell and v[axis + 3] the offset on that axis. The sum is computed in double
    // and narrowed to float only for output.
    out.push_back(float_json(static_cast<float>(v[axis] * kCellUnits + kCellOrigin + v[axis + 3])));
  }
  return out;
}

// Copies parent, puts i at `depth`, zeroes every deeper component and makes `depth` the last.
// Example: parent [3] with depth 1 and i 2 gives [3, 2], last 1.
FieldPath path_at(const FieldPath& parent, std::uint32_t depth, std::size_t i) {
  FieldPath p = parent;
  p.components[depth] = static_cast<std::int16_t>(i);
  for (std::uint32_t k = depth + 1; k < kFieldPathComponents; ++k) p.components[k] = 0;
  p.last = depth;
  return p;
}

// Every value of a state in path order, named through the serializer; the position parts are left out
// (`skip`) when the position stands for them.
void all_fields(const Entity& e, const FieldStateList& list, const FieldPath& parent, std::uint32_t depth,
                const std::array<FieldPath, 6>* skip, ordered_json& out) {
  // Depth-first: a node's value is written before its children's. The key is the serializer's name
  // for the path, or the formatted path when it has none. A path equal to one of `skip` is left
  // out because "position" already stands for it.
  const Serializer& serializer = *e.cls->serializer;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const FieldState& node = list[i];
    const FieldPath path = path_at(parent, depth, i);
    const bool skipped = skip && std::find(skip->begin(), skip->end(), path) != skip->end();
    if (node.value && !skipped) {
      bool element = false;
      // The entity's top-level state is passed so that polymorphic pointers resolve by the type
      // stored on this entity.
      const Field* field = field_for_path(serializer, path, e.state.children, element);
      const auto name = field_name_for_path(serializer, path);
      out[name ? *name : fmt_field_path(path)] = value_json(*node.value, field && holds_handle(*field, element));
    }
    // Recursion stops at the maximum number of path components.
    if (node.children.present() && depth + 1 < kFieldPathComponents) {
      all_fields(e, node.children, path, depth + 1, skip, out);
    }
  }
}

struct TickRange {
  // The defaults span every tick, so a missing side of --ticks means unbounded.
  std::uint32_t first = 0;
  std::uint32_t last = 0xFFFFFFFFu;
};

// Unsigned from_chars takes no sign. Empty text, trailing characters and values beyond 32 bits are
// all refused.
bool parse_tick(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// "FIRST:LAST", "FIRST:" or ":LAST".
std::optional<TickRange> parse_ticks(std::string_view text) {
  // Split at the first colon: "5:9:1" fails because "9:1" is not a number. ":" alone and "10:5"
  // are refused.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view a = text.substr(0, colon);
  const std::string_view b = text.substr(colon + 1);
  if (a.empty() && b.empty()) return std::nullopt;
  TickRange range;
  if (!a.empty() && !parse_tick(a, range.first)) return std::nullopt;
  if (!b.empty() && !parse_tick(b, range.last)) return std::nullopt;
  if (range.first > range.last) return std::nullopt;
  return range;
}

class EntityPrinter : public Observer {
 public:
  EntityPrinter(std::string class_name, std::vector<std::string> fields, TickRange ticks)
      : class_name_(std::move(class_name)), fields_(std::move(fields)), ticks_(ticks) {}

  // kTickEnd is where entities are printed, after the tick's updates are applied.
  ObserverInterests interests() const override {
    return interest::kDecodeEntities | interest::kTickStart | interest::kTickEnd;
  }

  // The classes are known once the sign-on is read: the class and the field names are checked at the
  // first tick, before any tick is read.
  HookResult on_tick_start(const ParserContext& ctx) override {
    // Resolved once; view_.cls is set only on success. A resolve error ends the run as an observer
    // error without stopped_, so the command reports it as a failure.
    if (!view_.cls) {
      if (auto error = resolve(ctx)) return ObserverError{error->message()};
    }
    // Stops at the first tick past the range; ticks before FIRST are still read, only not printed.
    if (ctx.tick > ticks_.last) return stop();
    return {};
  }

  HookResult on_tick_end(const ParserContext& ctx) override {
    if (!view_.cls) return {};
    if (ctx.tick < ticks_.first || ctx.tick > ticks_.last) return {};
    ordered_json entities = ordered_json::array();
    for (const Entity& e : ctx.entity.entities) {
      // A negative index marks an empty slot. The class is compared by pointer with the resolved
      // one.
      if (e.index < 0 || e.cls.get() != view_.cls) continue;
      ordered_json values = ordered_json::object();
      if (fields_.empty()) {
        // ordered_json keeps insertion order, so "position" comes before the other fields.
        if (view_.position) values[kPositionName] = position_json(e, *view_.position);
        all_fields(e, e.state.children, FieldPath::root(), 0, view_.position ? &*view_.position : nullptr, values);
      } else {
        for (std::size_t i = 0; i < view_.names.size(); ++i) {
          const auto& path = view_.paths[i];
          if (!path) {
            values[view_.names[i]] = view_.position ? position_json(e, *view_.position) : ordered_json(nullptr);
            continue;
          }
          // A field the entity has no value for prints as null.
          auto v = field_value_by_path(e.state, *e.cls, *path);
          if (!v) {
            values[view_.names[i]] = nullptr;
            continue;
          }
          bool element = false;
          const Field* field = field_for_path(*e.cls->serializer, *path, e.state.children, element);
          values[view_.names[i]] = value_json(*v.value(), field && holds_handle(*field, element));
        }
      }
      ordered_json item;
      item["index"] = e.index;
      item["serial"] = e.serial;
      item["fields"] = std::move(values);
      entities.push_back(std::move(item));
    }
    // A tick without live entities of the class prints no line.
    if (entities.empty()) return {};
    ordered_json line;
    line["tick"] = static_cast<std::int32_t>(ctx.tick);
    line["class"] = class_name_;
    line["entities"] = std::move(entities);
    std::cout << line.dump() << "\n";
    return {};
  }

  // The class and field names against the demo's classes; the error for the first that is unknown.
  std::optional<TickreelError> resolve(const ParserContext& ctx) {
    const auto cls = ctx.entity.classes_by_name.find(class_name_);
    // A class without a serializer is refused like an unknown name, since its fields cannot be
    // resolved.
    if (cls == ctx.entity.classes_by_name.end() || !cls->second->serializer) {
      return TickreelError::class_not_found_by_name(class_name_);
    }
    const Serializer& serializer = *cls->second->serializer;
    ClassView view;
    view.cls = cls->second.get();
    view.position = position_paths(serializer);
    for (const auto& name : fields_) {
      view.names.push_back(name);
      // "position" is the pseudo-field only when the class has all six parts; otherwise it is
      // looked up as an ordinary field name and fails if there is none.
      if (name == kPositionName && view.position) {
        view.paths.emplace_back();
        continue;
      }
      auto path = field_path_for_name(serializer, name);
      // Returns the first unknown name's error, leaving view_ unchanged.
      if (!path) return path.take_error();
      view.paths.emplace_back(path.value());
    }
    view_ = std::move(view);
    return std::nullopt;
  }

  // Tells the printer's own early stop apart from the same message coming from elsewhere.
  bool stopped() const { return stopped_; }

 private:
  HookResult stop() {
    stopped_ = true;
    return ObserverError{kStopMessage};
  }

  std::string class_name_;
  std::vector<std::string> fields_;
  TickRange ticks_;
  ClassView view_;
  bool stopped_ = false;
};

// The fields of a serializer with their dotted names, nested serializers included.
void list_fields(const Serializer& serializer, const std::string& prefix, int depth) {
  // Guards against nesting deeper than a field path can address.
  if (depth >= static_cast<int>(kFieldPathComponents)) return;
  for (const auto& f : serializer.fields) {
    std::string name = prefix;
    append_field_name(*f, name);
    ordered_json line;
    line["name"] = name;
    line["type"] = f->type ? type_text(*f->type) : std::string();
    // A fixed array reports its declared count as "elements".
    if (f->kind == FieldKind::FixedArray && f->type) line["elements"] = f->type->count;
    if (f->kind == FieldKind::VariableArray || f->kind == FieldKind::SerializerArray) line["elements"] = "variable";
    std::cout << line.dump() << "\n";
    if (f->kind == FieldKind::SerializerPointer && f->nested) list_fields(*f->nested, name + ".", depth + 1);
    // An element index takes one path component, so a list's nested fields sit two levels deeper;
    // "NNNN" stands in the name for the element number.
    if (f->kind == FieldKind::SerializerArray && f->nested) list_fields(*f->nested, name + ".NNNN.", depth + 2);
  }
}

}  // namespace

// --fields may repeat; the last value is used.
int run_classes_command(const std::vector<std::string>& args) {
  std::string error;
  const auto parsed = read_arguments(args, {"--fields"}, error);
  if (!parsed) return usage_error("classes", error, kClassesUsage);
  if (parsed->help) {
    std::cout << kClassesHelp;
    return kExitOk;
  }
  auto parser = open_parser(parsed->file);
  if (!parser) return fail(parsed->file, parser.error().message());
  register_observer(*parser.value(), std::make_shared<SignOnReader>());
  // The deliberate stop at the first tick counts as success, and so does a run that ends normally
  // because the demo has no ticks.
  if (auto st = run_parser(*parser.value()); !st && !stopped_on_purpose(st)) {
    return fail(parsed->file, st.error().message());
  }
  const EntityTables& tables = parser.value()->context.entity;
  if (const auto class_name = parsed->last("--fields")) {
    const auto cls = tables.classes_by_name.find(*class_name);
    if (cls == tables.classes_by_name.end() || !cls->second->serializer) {
      return fail(parsed->file, TickreelError::class_not_found_by_name(*class_name).message());
    }
    list_fields(*cls->second->serializer, "", 0);
    if (position_paths(*cls->second->serializer)) {
      // "position" is printed after the real fields, only for classes where all six parts resolve.
      std::cout << ordered_json{{"name", kPositionName}, {"type", "Vector"}}.dump() << "\n";
    }
    return kExitOk;
  }
  // In the order of tables.classes; "fields" is the top-level field count, 0 for a class without a
  // serializer.
  for (const auto& cls : tables.classes) {
    ordered_json line;
    line["id"] = cls->class_id;
    line["name"] = cls->network_name;
    line["fields"] = cls->serializer ? cls->serializer->fields.size() : 0;
    std::cout << line.dump() << "\n";
  }
  return kExitOk;
}

int run_entities_command(const std::vector<std::string>& args) {
  std::string error;
  const auto parsed = read_arguments(args, {"--class", "--field", "--ticks"}, error);
  if (!parsed) return usage_error("entities", error, kEntitiesUsage);
  if (parsed->help) {
    std::cout << kEntitiesHelp;
    return kExitOk;
  }
  const auto class_name = parsed->last("--class");
  // The last --class wins; an empty value counts as missing.
  if (!class_name || class_name->empty()) return usage_error("entities", "--class NAME is required", kEntitiesUsage);
  std::vector<std::string> fields;
  // Every --field in command-line order, repeats included.
  for (const auto& [key, value] : parsed->options) {
    if (key == "--field") fields.push_back(value);
  }
  TickRange ticks;
  const auto ticks_text = parsed->last("--ticks");
  if (ticks_text) {
    const auto range = parse_ticks(*ticks_text);
    if (!range) {
      return usage_error("entities", "--ticks takes FIRST:LAST, FIRST: or :LAST with FIRST <= LAST, not " + *ticks_text,
                         kEntitiesUsage);
    }
    ticks = *range;
  }
  // Refused only when both are missing: any --ticks, even the unbounded "0:", allows printing
  // every field.
  if (fields.empty() && !ticks_text) {
    return usage_error("entities", "without --field every field is printed: bound it with --ticks FIRST:LAST",
                       kEntitiesUsage);
  }
  auto parser = open_parser(parsed->file);
  if (!parser) return fail(parsed->file, parser.error().message());
  // The shared printer is kept so its stopped flag can be read after the run.
  auto printer = register_observer(*parser.value(), std::make_shared<EntityPrinter>(*class_name, fields, ticks));
  const Status st = run_parser(*parser.value());
  // Flushed before any error goes to standard error.
  std::cout.flush();
  // Success covers a normal end and the printer's own stop past LAST; every other error, including
  // a failed resolve, is reported.
  if (!st && !(printer->stopped() && stopped_on_purpose(st))) return fail(parsed->file, st.error().message());
  // A demo without ticks never reached the check at the first tick.
  if (auto unknown = printer->resolve(parser.value()->context)) return fail(parsed->file, unknown->message());
  return kExitOk;
}
