#include "entity_commands.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "entity/entity.h"
#include "entity/field_lookup.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/byte_source.h"

namespace {

using nlohmann::ordered_json;
using namespace tickreel;

int fail(const std::string& message) {
  std::cerr << "tickreel: " << message << "\n";
  return 1;
}

ordered_json float_json(float f) { return std::isfinite(f) ? ordered_json(f) : ordered_json(nullptr); }

ordered_json value_json(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, float>) {
          return float_json(x);
        } else if constexpr (std::is_same_v<T, std::array<float, 2>> || std::is_same_v<T, std::array<float, 3>> ||
                             std::is_same_v<T, std::array<float, 4>>) {
          ordered_json a = ordered_json::array();
          for (float f : x) a.push_back(float_json(f));
          return a;
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t>) {
          return static_cast<int>(x);
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>) {
          return static_cast<unsigned>(x);
        } else {
          return x;
        }
      },
      v);
}

Result<std::unique_ptr<DemoParser>> open_parser(const std::string& path) {
  auto source = open_file_source(path);
  if (!source) return source.take_error();
  return open_demo_parser(std::move(source.value()));
}

class NoHooks : public Observer {
 public:
  ObserverInterests interests() const override { return interest::kDecodeEntities; }
};

// Every set value of a state, named through the serializer, in path order.
void all_fields(const Serializer& serializer, const FieldStateList& list, FieldPath& path, std::uint32_t depth,
                ordered_json& out) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const FieldState& node = list[i];
    path.components[depth] = static_cast<std::int16_t>(i);
    path.last = depth;
    if (node.value) {
      const auto name = field_name_for_path(serializer, path);
      out[name ? *name : fmt_field_path(path)] = value_json(*node.value);
    }
    if (node.children.present() && depth + 1 < kFieldPathComponents) {
      all_fields(serializer, node.children, path, depth + 1, out);
    }
  }
}

class EntityPrinter : public Observer {
 public:
  EntityPrinter(std::string class_name, std::vector<std::string> fields)
      : class_name_(std::move(class_name)), fields_(std::move(fields)) {}

  ObserverInterests interests() const override { return interest::kDecodeEntities | interest::kTickEnd; }

  HookResult on_tick_end(const ParserContext& ctx) override {
    const auto cls = ctx.entity.classes_by_name.find(class_name_);
    if (cls == ctx.entity.classes_by_name.end()) return {};
    ordered_json entities = ordered_json::array();
    for (const Entity& e : ctx.entity.entities) {
      if (e.index < 0 || e.cls->network_name != class_name_) continue;
      ordered_json values = ordered_json::object();
      if (fields_.empty()) {
        FieldPath path;
        all_fields(*e.cls->serializer, e.state.children, path, 0, values);
      } else {
        for (const auto& name : fields_) {
          auto v = field_value_by_name(e, name);
          if (v.ok()) {
            values[name] = value_json(*v.value());
          } else if (v.error().kind() == ErrorKind::EntityFieldPathNotFound) {
            return ObserverError{v.error().message()};
          } else {
            values[name] = nullptr;
          }
        }
      }
      ordered_json item;
      item["index"] = e.index;
      item["serial"] = e.serial;
      item["fields"] = std::move(values);
      entities.push_back(std::move(item));
    }
    if (entities.empty()) return {};
    seen_ = true;
    ordered_json line;
    line["tick"] = static_cast<std::int32_t>(ctx.tick);
    line["class"] = class_name_;
    line["entities"] = std::move(entities);
    std::cout << line.dump() << "\n";
    return {};
  }

  bool seen() const { return seen_; }

 private:
  std::string class_name_;
  std::vector<std::string> fields_;
  bool seen_ = false;
};

}  // namespace

int run_classes_command(const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: tickreel classes FILE");
  auto parser = open_parser(args[0]);
  if (!parser) return fail(parser.error().message());
  register_observer(*parser.value(), std::make_shared<NoHooks>());
  if (auto st = run_parser(*parser.value()); !st) return fail(st.error().message());
  for (const auto& cls : parser.value()->context.entity.classes) {
    ordered_json line;
    line["id"] = cls->class_id;
    line["name"] = cls->network_name;
    line["fields"] = cls->serializer ? cls->serializer->fields.size() : 0;
    std::cout << line.dump() << "\n";
  }
  return 0;
}

int run_entities_command(const std::vector<std::string>& args) {
  const char* usage = "usage: tickreel entities FILE --class NAME [--field DOTTED.NAME ...]";
  if (args.empty()) return fail(usage);
  std::string class_name;
  std::vector<std::string> fields;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if ((args[i] == "--class" || args[i] == "--field") && i + 1 < args.size()) {
      (args[i] == "--class" ? class_name : fields.emplace_back()) = args[i + 1];
      ++i;
    } else {
      return fail(usage);
    }
  }
  if (class_name.empty()) return fail(usage);
  auto parser = open_parser(args[0]);
  if (!parser) return fail(parser.error().message());
  auto printer = register_observer(*parser.value(), std::make_shared<EntityPrinter>(class_name, fields));
  if (auto st = run_parser(*parser.value()); !st) return fail(st.error().message());
  if (!parser.value()->context.entity.classes_by_name.contains(class_name)) {
    return fail(TickreelError::class_not_found_by_name(class_name).message());
  }
  return 0;
}
