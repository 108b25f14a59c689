// The two rewriters of the skins pass. The entity rewriter (asked first) gives the player's pawns their
// agent and gloves and the planned items their identity and a fresh attribute list; the attribute
// rewriter keeps everything but the player's items and pawns away from both, replaces attribute,
// fallback, knife and model values, and adds the chosen knives' skeletons to "AnimAssetData".
//
// Threads: used on the pass's thread only, one call at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "movie/cosmetics/skin_plans.h"
#include "tickreel/writer/rewriter.h"

namespace zentrova::movie {

// Field names the hooks read and write.
namespace skin_field {
inline constexpr std::string_view kAttributes = "m_AttributeManager.m_Item.m_NetworkedDynamicAttributes.m_Attributes";
inline constexpr std::string_view kItemDefinition = "m_AttributeManager.m_Item.m_iItemDefinitionIndex";
inline constexpr std::string_view kItemIdLow = "m_AttributeManager.m_Item.m_iItemIDLow";
inline constexpr std::string_view kAccountId = "m_AttributeManager.m_Item.m_iAccountID";
inline constexpr std::string_view kQuality = "m_AttributeManager.m_Item.m_iEntityQuality";
inline constexpr std::string_view kModel = "CBodyComponent.m_skeletonInstance.m_modelState.m_hModel";
inline constexpr std::string_view kModelEnd = "m_modelState.m_hModel";
inline constexpr std::string_view kBodyGroups = "CBodyComponent.m_skeletonInstance.m_modelState.m_nBodyGroupChoices";
inline constexpr std::string_view kMeshGroupMask = "CBodyComponent.m_skeletonInstance.m_modelState.m_MeshGroupMask";
inline constexpr std::string_view kGloves = "m_EconGloves";
inline constexpr std::string_view kGloveAttributes = "m_EconGloves.m_NetworkedDynamicAttributes.m_Attributes";
inline constexpr std::string_view kGlovesChanged = "m_nEconGlovesChanged";
inline constexpr std::string_view kAnimAssets = "AnimAssetData";
}  // namespace skin_field

// The side of a pawn: its team number 2 or 3, else the side of the agent whose model it wears (`model`
// when given, else its model field); nothing otherwise.
std::optional<int> pawn_team(const tickreel::Entity& pawn, std::optional<std::uint64_t> model = std::nullopt);

// The gloves item of a pawn, and the body-group fields that show them.
tickreel::ExtraFields glove_fields(const tickreel::Entity& pawn, int side, const GloveChoice& gloves,
                                   std::uint64_t player_steam_id);
tickreel::ExtraFields glove_body_fields(const tickreel::Entity& pawn);

class SkinEntityRewriter final : public tickreel::Rewriter {
 public:
  tickreel::RewriterInterests interests() const override { return tickreel::rewrite_interest::kEntities; }
  std::optional<tickreel::FieldValue> rewrite_field_value(const tickreel::ParserContext&, tickreel::EntityEvent event,
                                                          const tickreel::Entity& entity, std::string_view field,
                                                          const tickreel::FieldValue& current) override;
  std::optional<tickreel::ExtraFields> entity_extra_fields(const tickreel::ParserContext&, tickreel::EntityEvent event,
                                                           const tickreel::Entity& entity) override;

  std::optional<std::uint64_t> agent_ct;
  std::optional<std::uint64_t> agent_t;
  ItemPlans item_plans;
  HandleSet changed_items;
  HandleSet attribute_items;  // items whose attribute count this message set to 3
  HandleSet player_pawns;
  std::uint64_t player_steam_id = 0;
  std::optional<GloveChoice> gloves_ct;
  std::optional<GloveChoice> gloves_t;

 private:
  std::optional<tickreel::FieldValue> pawn_field(const tickreel::Entity& pawn, std::string_view field,
                                                 const tickreel::FieldValue& current) const;
  std::optional<tickreel::FieldValue> item_field(tickreel::EntityEvent event, const tickreel::Entity& item,
                                                 const ItemPlan& plan, std::string_view field,
                                                 const tickreel::FieldValue& current);
  tickreel::ExtraFields pawn_extras(const tickreel::Entity& pawn);
  tickreel::ExtraFields item_extras(tickreel::EntityEvent event, const tickreel::Entity& item, const ItemPlan& plan);
};

class SkinAttributeRewriter final : public tickreel::Rewriter {
 public:
  tickreel::RewriterInterests interests() const override {
    return tickreel::rewrite_interest::kEntities | tickreel::rewrite_interest::kCreateStringTable |
           tickreel::rewrite_interest::kStringTables;
  }
  tickreel::Result<tickreel::RewriteOutcome> rewrite_string_tables(const tickreel::ParserContext&, std::uint32_t tick,
                                                                   tickreel::CDemoStringTables& message) override;
  tickreel::Result<tickreel::RewriteOutcome> rewrite_create_string_table(
      const tickreel::ParserContext&, std::uint32_t tick, tickreel::CSvcMsgCreateStringTable& message) override;
  std::optional<tickreel::FieldValue> rewrite_field_value(const tickreel::ParserContext&, tickreel::EntityEvent event,
                                                          const tickreel::Entity& entity, std::string_view field,
                                                          const tickreel::FieldValue& current) override;
  bool should_rewrite_entity(const tickreel::ParserContext&, tickreel::EntityEvent event,
                             const tickreel::Entity& entity) override;

  std::optional<std::uint64_t> agent_ct;
  std::optional<std::uint64_t> agent_t;
  std::optional<std::vector<AnimAssetEntry>> anim_assets;
  ItemPlans item_plans;
  HandleSet changed_items;
  HandleSet player_pawns;

 private:
  std::optional<std::uint64_t> pawn_agent_model(const tickreel::Entity& pawn, std::uint64_t current);
};

// The entries of a created "AnimAssetData" table holding exactly these, to be written as the writer writes
// any table's entries: in full, with the user data compressed where the table allows it and that makes it
// shorter, or where the message already stores that key's data compressed. The two errors name the table.
tickreel::Result<std::vector<tickreel::rewrite::StringTableEntry>> anim_asset_entries(
    const std::vector<AnimAssetEntry>& entries, const tickreel::CSvcMsgCreateStringTable& message);
// Their entry data as written, before any compression of the whole data.
tickreel::Result<tickreel::Bytes> anim_asset_string_data(const std::vector<AnimAssetEntry>& entries,
                                                         const tickreel::CSvcMsgCreateStringTable& message);

}  // namespace zentrova::movie
