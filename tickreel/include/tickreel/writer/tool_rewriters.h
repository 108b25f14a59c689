#pragma once
// Two small rewriters over the rewriter interface, for the command-line tool and for tests: one that asks
// for everything and changes nothing, and one that sets a field of every entity of a class.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tickreel/writer/rewriter.h"

namespace tickreel {

// Holds every interest bit and answers neutrally everywhere: the output is the input, byte for byte.
class IdentityRewriter final : public Rewriter {
 public:
  RewriterInterests interests() const override { return rewrite_interest::kAll; }
};

// "CLASS.FIELD=VALUE": the class's network name, the dotted field name, the value as text.
struct FieldAssignment {
  std::string class_name;
  std::string field;
  std::string value;
};

// "Cannot convert {} into CLASS.FIELD=VALUE" style errors for text that is not of that form.
Result<FieldAssignment> parse_field_assignment(std::string_view text);

// The value text as the variant that the field's decoder writes: true/false, integers in range, floats,
// comma-separated components for vectors and angles, the text itself for strings.
Result<FieldValue> field_value_from_text(const FieldDecoder& decoder, std::string_view text);

// Sets fields of every entity (and every instance baseline) of a class: the value replaces the field
// wherever an update or a baseline carries it, and a created entity that does not hold it by then gets it
// added. The classes, fields and values are checked against the demo's classes as soon as it has them;
// a wrong one fails the pass. A value that its field cannot take is the caller's mistake rather than the
// demo's: after such a failure `rejected` names the assignment.
class SetFieldRewriter final : public Rewriter {
 public:
  explicit SetFieldRewriter(std::vector<FieldAssignment> assignments);

  RewriterInterests interests() const override {
    return rewrite_interest::kCommands | rewrite_interest::kEntities;
  }
  Result<RewriteOutcome> rewrite_command(const ParserContext& ctx, std::uint32_t tick, std::uint32_t kind,
                                         ByteView payload) override;
  std::optional<FieldValue> rewrite_field_value(const ParserContext& ctx, EntityEvent event, const Entity& entity,
                                                std::string_view field, const FieldValue& current) override;
  std::optional<ExtraFields> entity_extra_fields(const ParserContext& ctx, EntityEvent event,
                                                 const Entity& entity) override;

  // Values written (replacements and added fields).
  std::size_t values_set() const { return values_set_; }
  // The assignment whose value its field could not take (the pass then failed), or nullptr.
  const FieldAssignment* rejected() const { return rejected_ ? &targets_[*rejected_].assignment : nullptr; }

 private:
  struct Target {
    FieldAssignment assignment;
    const EntityClass* cls = nullptr;  // set once resolved
    FieldPath path;
    FieldValue value;
  };
  std::vector<Target> targets_;
  bool resolved_ = false;
  std::size_t values_set_ = 0;
  std::optional<std::size_t> rejected_;
};

}  // namespace tickreel
