/*
 * Rewrites a demo's entities and string tables so that the player's chosen finishes, gloves,
 * knives and agents show. SkinEntityRewriter answers field values and extra fields for the pawns
 * in player_pawns and the items in item_plans. SkinAttributeRewriter changes values the entity
 * already carries and replaces the AnimAssetData table with prepared entries. Both record the
 * entities they touch in changed_items. SkinEntityRewriter uses attribute_items to tell
 * entity_extra_fields which created items had their attribute count supplied by
 * rewrite_field_value.
 */
#include "movie/cosmetics/skin_rewriters.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_set>

#include "movie/agents/agent_table.h"
#include "entity/field.h"
#include "string_table/rewrite.h"

namespace zentrova::movie {

using tickreel::Entity;
using tickreel::EntityEvent;
using tickreel::ExtraFields;
using tickreel::FieldValue;
namespace sf = skin_field;

namespace {

// A mesh group mask with every bit set is never changed by the model choice below.
constexpr std::uint64_t kAllBits = std::numeric_limits<std::uint64_t>::max();

// Values are compared through their formatted text, the form in which attribute definitions are
// matched below as "Unsigned16(6)".
std::string text(const FieldValue& value) { return tickreel::fmt_field_value(value); }

// The element name "{vector}.{index:04}" and, with a member, ".{member}" after it.
std::string element_name(std::string_view vector, std::uint64_t index, std::string_view member = {}) {
  char digits[24];
  // e.g. vector "v", index 7 and member "m_iRawValue32" give "v.0007.m_iRawValue32"; an index
  // above 9999 simply takes more digits.
  std::snprintf(digits, sizeof digits, ".%04llu", static_cast<unsigned long long>(index));
  std::string out = std::string(vector) + digits;
  if (!member.empty()) out.append(".").append(member);
  return out;
}

// An unsigned decimal number: an optional "+", at least one digit, fitting 64 bits.
std::optional<std::uint64_t> parse_index(std::string_view digits) {
  // from_chars does not accept a sign, so a leading "+" is stripped first. "" and "+" alone answer
  // nothing, and so do "12a" and a value wider than 64 bits.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// "{vector}." followed by an element index and nothing else.
bool is_element_of(std::string_view field, std::string_view vector) {
  // The size test requires at least one character after the dot. E.g. with vector "v", "v.0003"
  // passes, "v.0003.x" fails because parse_index wants digits only, and "vx.1" fails on the dot.
  if (field.size() <= vector.size() + 1 || !field.starts_with(vector) || field[vector.size()] != '.') return false;
  return parse_index(field.substr(vector.size() + 1)).has_value();
}

bool is_zero_int32(const FieldValue& value) {
  // Only a 32-bit zero, signed or unsigned, counts. Any other type answers false, so the callers
  // leave that field unchanged.
  if (const auto* s = std::get_if<std::int32_t>(&value)) return *s == 0;
  if (const auto* u = std::get_if<std::uint32_t>(&value)) return *u == 0;
  return false;
}

// The mask with the bits of the last of n body groups set to "shown": bit 2(n - 1) cleared and the bit
// above it set.
std::uint64_t show_last_group(std::uint64_t mask, std::uint64_t n) {
  // e.g. n = 3 clears bit 4 and sets bit 5, so 0b010000 becomes 0b100000. From n = 33 the higher
  // bit would pass bit 63, so the mask comes back unchanged. Callers make sure n is at least 1.
  const std::uint64_t bit = 2 * (n - 1);
  if (bit + 1 >= 64) return mask;
  return (mask & ~(std::uint64_t{1} << bit)) | std::uint64_t{1} << (bit + 1);
}

// The mask with its lowest two bits choosing the plain (0) or legacy (1) model.
std::uint64_t choose_model(std::uint64_t mask, unsigned choice) {
  // Clears bits 0 and 1, then sets bit 0 for choice 0 or bit 1 for choice 1; e.g. 0b1110 with
  // choice 0 gives 0b1101.
  return (mask & ~std::uint64_t{3}) | std::uint64_t{1} << (choice & 1u);
}

const FieldValue* pair_value(const ExtraFields& pairs, std::string_view name) {
  // A linear scan; the first pair with the name wins.
  for (const auto& [field, value] : pairs) {
    if (field == name) return &value;
  }
  return nullptr;
}

// Whether the entity lacks the pair's field or holds another value there.
bool differs_from_entity(const Entity& entity, const std::pair<std::string, FieldValue>& pair) {
  const FieldValue* current = entity_field(entity, pair.first);
  // A missing field counts as differing, so the pair gets written.
  return !current || text(*current) != text(pair.second);
}

std::uint32_t account_id(const Entity& item) {
  // The low 32 bits of the original owner's id; 0 when that field is missing or negative.
  return static_cast<std::uint32_t>(entity_int_field(item, "m_OriginalOwnerXuidLow").value_or(0));
}

std::uint32_t item_id_low(const Entity& entity) {
  // The entity index in the low 14 bits with bit 14 set; e.g. index 20 gives 0x4014. The glove ids
  // below add a side bit at bit 15.
  return (static_cast<std::uint32_t>(entity.index) & 0x3FFFu) | 0x4000u;
}

bool class_begins_with_c(const Entity& entity) {
  return entity.cls && !entity.cls->network_name.empty() && entity.cls->network_name.front() == 'C';
}

const std::string& class_name(const Entity& entity) {
  static const std::string none;
  return entity.cls ? entity.cls->network_name : none;
}

}  // namespace

std::optional<int> pawn_team(const Entity& pawn, std::optional<std::uint64_t> model) {
  // m_iTeamNum decides first. When it holds neither 2 nor 3, the side comes from the agent table
  // by the model id, either passed in or read from the pawn. An unknown model gives nothing.
  const auto team = entity_int_field(pawn, "m_iTeamNum");
  if (team == 2u) return kTerrorists;
  if (team == 3u) return kCounterTerrorists;
  if (!model) model = entity_int_field(pawn, sf::kModel);
  if (!model) return std::nullopt;
  for (const AgentModel& agent : agents()) {
    if (agent.model_id == *model) return agent.is_ct ? kCounterTerrorists : kTerrorists;
  }
  return std::nullopt;
}

ExtraFields glove_fields(const Entity& pawn, int side, const GloveChoice& gloves, std::uint64_t player_steam_id) {
  const std::string prefix = std::string(sf::kGloves) + ".";
  const std::uint32_t side_bit = side == kCounterTerrorists ? 1u : 0u;
  ExtraFields out;
  out.emplace_back(prefix + "m_iItemDefinitionIndex", FieldValue{gloves.item});
  out.emplace_back(prefix + "m_iEntityQuality", FieldValue{std::int32_t{3}});
  out.emplace_back(prefix + "m_iEntityLevel", FieldValue{std::uint32_t{1}});
  // e.g. a CT pawn with index 5 gets 1 << 15 | 5 | 0x4000 = 0xC005 and a T pawn gets 0x4005, so
  // the two sides' gloves differ for the same pawn index.
  out.emplace_back(prefix + "m_iItemIDLow",
                   FieldValue{side_bit << 15 | (static_cast<std::uint32_t>(pawn.index) & 0x3FFFu) | 0x4000u});
  // Only the low 32 bits of the steam id go into the account id.
  out.emplace_back(prefix + "m_iAccountID", FieldValue{static_cast<std::uint32_t>(player_steam_id)});
  out.emplace_back(prefix + "m_bInitialized", FieldValue{true});
  // The ten attribute pairs follow the six item pairs, 16 pairs in all.
  for (auto& pair : paint_attribute_fields(sf::kGloveAttributes, gloves.paint_kit, gloves.seed, gloves.wear)) {
    out.push_back(std::move(pair));
  }
  return out;
}

ExtraFields glove_body_fields(const Entity& pawn) {
  ExtraFields out;
  // The glove-changed flag is always set. The body-group pairs are added only when the pawn
  // reports at least one body group.
  out.emplace_back(std::string(sf::kGlovesChanged), FieldValue{std::uint8_t{1}});
  const auto n = entity_int_field(pawn, sf::kBodyGroups);
  if (n && *n >= 1) {
    // The last body group gets 1 and the mask shows it. E.g. with 3 groups, element .0002 becomes
    // 1, and bit 4 of the mask is cleared and bit 5 set. A missing mask starts from 0.
    out.emplace_back(element_name(sf::kBodyGroups, *n - 1), FieldValue{std::int32_t{1}});
    out.emplace_back(std::string(sf::kMeshGroupMask),
                     FieldValue{show_last_group(entity_int_field(pawn, sf::kMeshGroupMask).value_or(0), *n)});
  }
  return out;
}

// ---- SkinEntityRewriter

std::optional<FieldValue> SkinEntityRewriter::rewrite_field_value(const tickreel::ParserContext&, EntityEvent event,
                                                                  const Entity& entity, std::string_view field,
                                                                  const FieldValue& current) {
  // Pawns are looked up before item plans, so a handle found in both is treated as a pawn.
  const EntityHandle handle = entity_handle(entity);
  if (player_pawns.contains(handle)) return pawn_field(entity, field, current);
  const auto plan = item_plans.find(handle);
  if (plan == item_plans.end()) return std::nullopt;
  return item_field(event, entity, plan->second, field, current);
}

std::optional<FieldValue> SkinEntityRewriter::pawn_field(const Entity& pawn, std::string_view field,
                                                         const FieldValue& current) const {
  // Only glove fields, the mesh mask, the glove-changed flag and body-group elements are answered;
  // every other pawn field keeps its value.
  const bool takes_part = field.starts_with(sf::kGloves) || field == sf::kMeshGroupMask || field == sf::kGlovesChanged ||
                          is_element_of(field, sf::kBodyGroups);
  if (!takes_part) return std::nullopt;
  const auto side = pawn_team(pawn);
  if (!side) return std::nullopt;
  const std::optional<GloveChoice>& gloves = *side == kCounterTerrorists ? gloves_ct : gloves_t;
  if (!gloves) return std::nullopt;
  if (field == sf::kMeshGroupMask) {
    // The mask is reworked from the value being written, not from the stored one. A mask of
    // another type is left alone, and with no body groups the value is answered unchanged.
    const auto* mask = std::get_if<std::uint64_t>(&current);
    if (!mask) return std::nullopt;
    const auto n = entity_int_field(pawn, sf::kBodyGroups);
    if (n && *n >= 1) return FieldValue{show_last_group(*mask, *n)};
    return current;
  }
  // Other fields take their value from the same pair lists that pawn_extras writes, so both paths
  // agree. A field that is not in these lists keeps its value.
  ExtraFields pairs = glove_fields(pawn, *side, *gloves, player_steam_id);
  for (auto& pair : glove_body_fields(pawn)) pairs.push_back(std::move(pair));
  if (const FieldValue* value = pair_value(pairs, field)) return *value;
  return std::nullopt;
}

std::optional<FieldValue> SkinEntityRewriter::item_field(EntityEvent event, const Entity& item, const ItemPlan& plan,
                                                         std::string_view field, const FieldValue& current) {
  // A finish on a gun with body groups: its plain or legacy model.
  const auto* weapon = std::get_if<WeaponPlan>(&plan);
  if (weapon && weapon->has_finish) {
    const auto n = entity_int_field(item, sf::kBodyGroups);
    const unsigned choice = weapon->legacy ? 1u : 0u;
    if (n && *n >= 1) {
      // Body group 0 picks the plain or legacy model. Here the stored mask decides whether to
      // skip, while the mask case below looks at the value being written.
      if (field == element_name(sf::kBodyGroups, 0)) {
        const auto* group = std::get_if<std::int32_t>(&current);
        if (!group) return std::nullopt;
        if (entity_int_field(item, sf::kMeshGroupMask) == kAllBits || *group == static_cast<std::int32_t>(choice)) {
          return std::nullopt;
        }
        return FieldValue{static_cast<std::int32_t>(choice)};
      }
      if (field == sf::kMeshGroupMask) {
        const auto* mask = std::get_if<std::uint64_t>(&current);
        if (!mask || *mask == kAllBits) return std::nullopt;
        const std::uint64_t chosen = choose_model(*mask, choice);
        if (chosen == *mask) return std::nullopt;
        return FieldValue{chosen};
      }
    }
  }
  // Identity and attribute fields are rewritten only on creation, and only for a plan whose paint
  // kit is not 0.
  if (event != EntityEvent::Created || plan_paint_kit(plan) == 0) return std::nullopt;
  const EntityHandle handle = entity_handle(item);
  const auto count = entity_int_field(item, sf::kAttributes);
  // An item that arrived with its own attributes is left to item_extras, which changes their
  // values in place. attribute_items lets an item whose zero count this method replaced keep
  // coming through here.
  if (count && *count != 0 && !attribute_items.contains(handle)) return std::nullopt;

  if (field == sf::kItemIdLow) {
    // Each identity field is filled only when it arrived as zero, so a real item id or account is
    // kept.
    if (!is_zero_int32(current)) return std::nullopt;
    return FieldValue{item_id_low(item)};
  }
  if (field == sf::kAccountId) {
    if (!is_zero_int32(current)) return std::nullopt;
    return FieldValue{account_id(item)};
  }
  if (field == sf::kQuality && std::holds_alternative<KnifePlan>(plan)) {
    if (!is_zero_int32(current)) return std::nullopt;
    return FieldValue{std::int32_t{3}};
  }
  if (field == sf::kAttributes) {
    if (!is_zero_int32(current)) return std::nullopt;
    // Marks the item as one whose attribute list this rewriter supplies, for the count check above
    // and for item_extras.
    attribute_items.insert(handle);
    return FieldValue{std::uint32_t{3}};
  }
  // The remaining attribute element fields take the values that paint_attribute_fields lays out,
  // the same list that item_extras writes.
  const ExtraFields pairs = paint_attribute_fields(sf::kAttributes, plan_paint_kit(plan), plan_seed(plan), plan_wear(plan));
  if (const FieldValue* value = pair_value(pairs, field)) return *value;
  return std::nullopt;
}

std::optional<ExtraFields> SkinEntityRewriter::entity_extra_fields(const tickreel::ParserContext&, EntityEvent event,
                                                                   const Entity& entity) {
  const EntityHandle handle = entity_handle(entity);
  // An entity with neither a pawn entry nor a plan gets an empty list rather than nothing.
  if (player_pawns.contains(handle)) return pawn_extras(entity);
  const auto plan = item_plans.find(handle);
  if (plan == item_plans.end()) return ExtraFields{};
  return item_extras(event, entity, plan->second);
}

ExtraFields SkinEntityRewriter::pawn_extras(const Entity& pawn) {
  ExtraFields out;
  const auto side = pawn_team(pawn);
  if (!side) return out;
  const std::optional<std::uint64_t>& agent = *side == kCounterTerrorists ? agent_ct : agent_t;
  const std::optional<GloveChoice>& gloves = *side == kCounterTerrorists ? gloves_ct : gloves_t;
  // With neither agent nor gloves for the side, nothing is written and the pawn is not recorded.
  if (!agent && !gloves) return out;
  // The model is written only when it differs from the chosen agent's id.
  if (agent && entity_int_field(pawn, sf::kModel) != *agent) out.emplace_back(std::string(sf::kModel), FieldValue{*agent});
  if (gloves) {
    ExtraFields item = glove_fields(pawn, *side, *gloves, player_steam_id);
    // Four fields decide whether the gloves already match: the item id, the definition, the
    // attribute count and the first attribute's raw value, which holds the paint kit. Any
    // difference writes the whole glove item.
    const std::string compared[] = {std::string(sf::kGloves) + ".m_iItemIDLow",
                                    std::string(sf::kGloves) + ".m_iItemDefinitionIndex",
                                    std::string(sf::kGloveAttributes), element_name(sf::kGloveAttributes, 0, "m_iRawValue32")};
    bool differs = false;
    for (const std::string& name : compared) {
      const FieldValue* mine = pair_value(item, name);
      differs = differs || (mine && differs_from_entity(pawn, {name, *mine}));
    }
    if (differs) {
      for (auto& pair : item) out.push_back(std::move(pair));
    }
    // Body fields are written one by one, each only when it differs.
    for (auto& pair : glove_body_fields(pawn)) {
      if (differs_from_entity(pawn, pair)) out.push_back(std::move(pair));
    }
  }
  // Every pawn with an agent or gloves for its side is recorded, even when no pair differed.
  changed_items.insert(entity_handle(pawn));
  return out;
}

ExtraFields SkinEntityRewriter::item_extras(EntityEvent event, const Entity& item, const ItemPlan& plan) {
  ExtraFields out;
  const EntityHandle handle = entity_handle(item);
  if (event == EntityEvent::Created) {
    // A created knife takes the planned model, subclass id and definition index whether or not it
    // has a finish.
    if (const auto* knife = std::get_if<KnifePlan>(&plan)) {
      out.emplace_back(std::string(sf::kModel), FieldValue{knife->model_id});
      out.emplace_back("m_nSubclassID", FieldValue{knife->subclass_id});
      out.emplace_back(std::string(sf::kItemDefinition), FieldValue{knife->item});
    }
    if (plan_paint_kit(plan) != 0) {
      const auto count = entity_int_field(item, sf::kAttributes);
      if (count && *count != 0 && !attribute_items.contains(handle)) {
        // The item keeps its own attributes; the values of its finish attributes change.
        const float values[] = {static_cast<float>(plan_paint_kit(plan)), static_cast<float>(plan_seed(plan)),
                                plan_wear(plan)};
        // At most 32 attributes are scanned. An element whose definition is 6, 7 or 8 gets the
        // paint kit, seed or wear in both its raw and its initial value. Other attributes are left
        // alone.
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(*count, 32); ++i) {
          const FieldValue* definition = entity_field(item, element_name(sf::kAttributes, i, "m_iAttributeDefinitionIndex"));
          if (!definition) continue;
          const std::string id = text(*definition);
          for (std::uint16_t attribute = 6; attribute <= 8; ++attribute) {
            if (id != "Unsigned16(" + std::to_string(attribute) + ")") continue;
            const float value = values[attribute - 6];
            out.emplace_back(element_name(sf::kAttributes, i, "m_iRawValue32"), FieldValue{value});
            out.emplace_back(element_name(sf::kAttributes, i, "m_flInitialValue"), FieldValue{value});
          }
        }
      } else {
        // Otherwise the item gets its identity fields and a new three-attribute list. Here the ids
        // are written unconditionally, unlike the field path, which fills them only when they are
        // zero.
        out.emplace_back(std::string(sf::kItemIdLow), FieldValue{item_id_low(item)});
        out.emplace_back(std::string(sf::kAccountId), FieldValue{account_id(item)});
        if (std::holds_alternative<KnifePlan>(plan)) out.emplace_back(std::string(sf::kQuality), FieldValue{std::int32_t{3}});
        for (auto& pair : paint_attribute_fields(sf::kAttributes, plan_paint_kit(plan), plan_seed(plan), plan_wear(plan))) {
          out.push_back(std::move(pair));
        }
      }
      // Dropped once the creation has been handled, so the mark does not carry over to a later
      // event.
      attribute_items.erase(handle);
    }
  }
  const auto* weapon = std::get_if<WeaponPlan>(&plan);
  if (weapon && weapon->has_finish) {
    const auto n = entity_int_field(item, sf::kBodyGroups);
    const std::uint64_t mask = entity_int_field(item, sf::kMeshGroupMask).value_or(0);
    // The model choice is applied on every event, not only on creation, and each pair is added
    // only when the entity's value differs.
    if (n && *n >= 1 && mask != kAllBits) {
      const unsigned choice = weapon->legacy ? 1u : 0u;
      const std::pair<std::string, FieldValue> pairs[] = {
          {element_name(sf::kBodyGroups, 0), FieldValue{static_cast<std::int32_t>(choice)}},
          {std::string(sf::kMeshGroupMask), FieldValue{choose_model(mask, choice)}},
      };
      for (const auto& pair : pairs) {
        if (differs_from_entity(item, pair)) out.push_back(pair);
      }
    }
  }
  // Only items that got at least one pair are recorded as changed.
  if (!out.empty()) changed_items.insert(handle);
  return out;
}

// ---- SkinAttributeRewriter

bool SkinAttributeRewriter::should_rewrite_entity(const tickreel::ParserContext&, EntityEvent, const Entity& entity) {
  const EntityHandle handle = entity_handle(entity);
  // Only planned items and the player's pawns are offered for rewriting.
  return item_plans.contains(handle) || player_pawns.contains(handle);
}

tickreel::Result<tickreel::RewriteOutcome> SkinAttributeRewriter::rewrite_string_tables(
    const tickreel::ParserContext&, std::uint32_t, tickreel::CDemoStringTables& message) {
  // Without prepared entries, or without any tables, the message is left as it is.
  if (!anim_assets || message.tables.empty()) return tickreel::RewriteOutcome::unchanged();
  bool changed = false;
  for (auto& table : message.tables) {
    if (table.table_name != sf::kAnimAssets) continue;
    // The table's items are replaced outright by the prepared entries, which knife_anim_assets
    // built from the demo's own entries plus the skeletons.
    table.items.clear();
    for (const AnimAssetEntry& entry : *anim_assets) {
      tickreel::CDemoStringTables::ItemsT item;
      item.str = entry.key;
      item.data = entry.data;
      table.items.push_back(std::move(item));
    }
    changed = true;
  }
  return changed ? tickreel::RewriteOutcome::modified() : tickreel::RewriteOutcome::unchanged();
}

tickreel::Result<std::vector<tickreel::rewrite::StringTableEntry>> anim_asset_entries(
    const std::vector<AnimAssetEntry>& entries, const tickreel::CSvcMsgCreateStringTable& message) {
  // The table's name, or empty when the message has none; it is used only in the error texts.
  const std::string name = message.name.value_or("");
  // A table with fixed-size values is refused with an error that names it.
  if (message.user_data_fixed_size.value_or(false)) return tickreel::TickreelError::io(name + " has fixed-size values");
  // The longest value allowed is 2^32 - 1 bytes with varint bit counts and 0x1FFFF bytes
  // otherwise. A single longer entry makes the whole call fail.
  const std::uint64_t longest = message.using_varint_bitcounts.value_or(false)
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : std::uint64_t{0x1FFFF};
  // Which of the table's own entries the message stores compressed one by one (only a table whose flags
  // allow it has any); they stay so.
  std::unordered_set<std::string> stored_compressed;
  // Flag bit 0 marks a table whose entries may be compressed one by one. A failed read leaves the
  // set empty, so every entry is then written uncompressed.
  if (message.flags.value_or(0) & 1) {
    auto state = tickreel::string_table_state_from_create(message);
    if (auto stored = tickreel::read_create_entries(message, state); stored.ok()) {
      for (const auto& entry : stored.value()) {
        if (entry.key && entry.user_data_was_compressed) stored_compressed.insert(*entry.key);
      }
    }
  }
  std::vector<tickreel::rewrite::StringTableEntry> out;
  out.reserve(entries.size());
  for (const AnimAssetEntry& entry : entries) {
    if (entry.data.size() > longest) return tickreel::TickreelError::io("a " + name + " value is too long");
    tickreel::rewrite::StringTableEntry written;
    // Entries are renumbered 0, 1, 2 and so on in the prepared order, and all are marked changed.
    // An added skeleton key is never in the set, so it is written uncompressed.
    written.index = static_cast<std::int32_t>(out.size());
    written.key = entry.key;
    written.user_data = entry.data;
    written.user_data_was_compressed = stored_compressed.contains(entry.key);
    written.changed = true;
    out.push_back(std::move(written));
  }
  return out;
}

tickreel::Result<tickreel::Bytes> anim_asset_string_data(const std::vector<AnimAssetEntry>& entries,
                                                         const tickreel::CSvcMsgCreateStringTable& message) {
  auto written = anim_asset_entries(entries, message);
  if (!written) return written.take_error();
  // The same entries as the create rewrite, written out as bytes with the table's settings.
  return tickreel::write_string_table_entries(written.value(), tickreel::string_table_state_from_create(message));
}

tickreel::Result<tickreel::RewriteOutcome> SkinAttributeRewriter::rewrite_create_string_table(
    const tickreel::ParserContext&, std::uint32_t, tickreel::CSvcMsgCreateStringTable& message) {
  // Only the AnimAssetData create message is touched, and only when entries were prepared.
  if (!anim_assets || message.name != sf::kAnimAssets) return tickreel::RewriteOutcome::unchanged();
  auto entries = anim_asset_entries(*anim_assets, message);
  if (!entries) return entries.take_error();
  // Written as the writer writes a table whose entries changed: compressed when the demo's table is.
  const auto settings = tickreel::string_table_state_from_create(message);
  if (auto st = tickreel::put_create_entries(message, entries.value(), settings); !st) return st.take_error();
  // num_entries is set to match the entries now in the message.
  message.num_entries = static_cast<std::int32_t>(anim_assets->size());
  return tickreel::RewriteOutcome::modified();
}

std::optional<std::uint64_t> SkinAttributeRewriter::pawn_agent_model(const Entity& pawn, std::uint64_t current) {
  if (!player_pawns.contains(entity_handle(pawn))) return std::nullopt;
  // The current model is passed in, so a pawn without a usable team still finds its side from the
  // model it is about to be given.
  const auto side = pawn_team(pawn, current);
  if (!side) return std::nullopt;
  const std::optional<std::uint64_t>& agent = *side == kCounterTerrorists ? agent_ct : agent_t;
  if (!agent) return std::nullopt;
  // Recorded whenever an agent is returned, even one equal to the current model.
  changed_items.insert(entity_handle(pawn));
  return *agent;
}

std::optional<FieldValue> SkinAttributeRewriter::rewrite_field_value(const tickreel::ParserContext&, EntityEvent,
                                                                     const Entity& entity, std::string_view field,
                                                                     const FieldValue& current) {
  const EntityHandle handle = entity_handle(entity);
  const auto found = item_plans.find(handle);
  const ItemPlan* plan = found == item_plans.end() ? nullptr : &found->second;
  // The finish cases below apply only to classes whose network name begins with "C".
  const bool c_class = class_begins_with_c(entity);

  // 1. Attribute values of the finish attributes 6, 7 and 8.
  if (c_class && plan && (field.ends_with("m_iRawValue32") || field.ends_with("m_flInitialValue")) &&
      tickreel::field_value_as_f32(current).ok() && field.size() > sf::kAttributes.size() + 1 &&
      field.starts_with(sf::kAttributes) && field[sf::kAttributes.size()] == '.') {
    const std::string_view rest = field.substr(sf::kAttributes.size() + 1);
    const auto dot = rest.find('.');
    // e.g. "{attributes}.0002.m_iRawValue32" gives rest "0002.m_iRawValue32", the dot at 4 and
    // index 2, which is checked against the attribute count. A field without a second dot, or with
    // an index past the count, is left alone.
    const auto index = parse_index(rest.substr(0, dot));
    const auto count = entity_int_field(entity, sf::kAttributes);
    const auto last = field.rfind('.');
    if (dot != std::string_view::npos && index && count && *index < *count) {
      // The definition next to the value is read from the entity. With no definition, or one other
      // than 6, 7 or 8, the value is left alone.
      const FieldValue* definition =
          entity_field(entity, std::string(field.substr(0, last)) + ".m_iAttributeDefinitionIndex");
      std::optional<float> value;
      if (definition) {
        const std::string id = text(*definition);
        if (id == "Unsigned16(6)") value = static_cast<float>(plan_paint_kit(*plan));
        if (id == "Unsigned16(7)") value = static_cast<float>(plan_seed(*plan));
        if (id == "Unsigned16(8)") value = plan_wear(*plan);
      }
      if (value) {
        // The item is recorded only when a value is actually returned.
        changed_items.insert(handle);
        return FieldValue{*value};
      }
    }
  }
  // 2. Fallback paint kit and seed.
  if (c_class && plan && (field == "m_nFallbackPaintKit" || field == "m_nFallbackSeed") &&
      tickreel::field_value_as_i32(current).ok()) {
    // The paint kit or seed is cast to a signed 32-bit value.
    return FieldValue{static_cast<std::int32_t>(field == "m_nFallbackPaintKit" ? plan_paint_kit(*plan) : plan_seed(*plan))};
  }
  // 3. A knife's identity.
  if (class_name(entity) == "CKnife" && plan) {
    if (const auto* knife = std::get_if<KnifePlan>(plan)) {
      if (field == sf::kItemDefinition && tickreel::field_value_as_u16(current).ok()) return FieldValue{knife->item};
      if (field == "m_nSubclassID" && tickreel::field_value_as_u32(current).ok()) return FieldValue{knife->subclass_id};
      if (field.ends_with(sf::kModelEnd) && tickreel::field_value_as_u64(current).ok()) return FieldValue{knife->model_id};
    }
  }
  // 4. The agent of one of the player's pawns.
  if (class_name(entity) == "CCSPlayerPawn" && field.ends_with(sf::kModelEnd)) {
    if (auto model = tickreel::field_value_as_u64(current); model.ok()) {
      if (auto agent = pawn_agent_model(entity, model.value())) return FieldValue{*agent};
    }
  }
  // 5. Fallback wear.
  if (c_class && plan && field == "m_flFallbackWear" && tickreel::field_value_as_f32(current).ok()) {
    return FieldValue{plan_wear(*plan)};
  }
  return std::nullopt;
}

}  // namespace zentrova::movie
