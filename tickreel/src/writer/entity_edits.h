// The edits that entity re-encoding records against the bit positions of a PacketEntities message's entity
// data, and the work buffers reused from update to update.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "entity/field.h"
#include "entity/field_path.h"
#include "entity/field_state.h"
#include "entity/field_value.h"

namespace tickreel {

// A value that a rewriter replaced: its old bits run from start to end - 1. The new value is encoded when
// the edit is made (with the decoder the old value was read with), so that the state keeps what the output
// reads back; `bits` holds the encoding.
struct ReplaceValue {
  FieldValue value;  // as read back from `bits`
  std::shared_ptr<Serializer> serializer;
  Bytes bits;
  std::uint32_t bit_count = 0;
  FieldPath path;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Paths added in front of the update's finishing op, encoded relative to `previous`.
struct InsertPaths {
  std::vector<FieldPath> paths;
  std::uint64_t position = 0;
  FieldPath previous;
};

// Values of the added paths, written after the update's last value.
struct AppendedValue {
  FieldPath path;
  FieldValue value;  // as read back from `bits`
  Bytes bits;
  std::uint32_t bit_count = 0;
};
struct AppendValues {
  std::vector<AppendedValue> fields;
  std::shared_ptr<Serializer> serializer;
  std::uint64_t position = 0;
};

using EntityEdit = std::variant<ReplaceValue, InsertPaths, AppendValues>;

// One decoded value of the current update: where it came from and what it is called.
struct FieldRecord {
  FieldPath path;
  // Shared with the serializer's name cache, whose entries a look-up by name may replace at any time.
  std::shared_ptr<const std::string> name;
  const FieldDecoder* decoder = nullptr;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// An instance baseline as read for the rewriters: its bytes, the state they give and where each value is.
struct DecodedBaseline {
  Bytes bytes;
  std::shared_ptr<Serializer> serializer;
  FieldState state;
  std::vector<FieldRecord> records;
};

struct EntityRewriteWork {
  std::vector<EntityEdit> edits;     // in order of position; emptied for every message
  std::vector<FieldPath> paths;      // the current update's paths
  std::vector<FieldRecord> records;  // the current update's values
  std::unordered_map<std::int32_t, DecodedBaseline> baselines;  // by class id, the last bytes read
  // Texts of paths that the name lookup does not reach.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> unnamed;
};

}  // namespace tickreel
