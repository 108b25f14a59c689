#pragma once
// The rewriter interface: what the demo writer asks the application while it copies a demo. A rewriter
// states its interests once as a constant mask; the writer asks `interests` again before every call and
// calls only the operations whose bit is set. Every operation has a neutral default, so a rewriter that
// implements nothing but `interests` changes nothing.
//
// Rewriters live in a shared cell (RewriterHandle): the writer and the caller of register_rewriter hold
// it. All of this belongs to the one thread that runs the pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entity/entity.h"
#include "entity/field_value.h"
#include "tickreel/bytes.h"
#include "tickreel/error.h"
#include "tickreel/proto/demo_messages.h"
#include "tickreel/proto/net_messages.h"

namespace tickreel {

struct ParserContext;

using RewriterInterests = std::uint32_t;

namespace rewrite_interest {
inline constexpr RewriterInterests kCommands = 0x1;             // rewrite_command
inline constexpr RewriterInterests kMessages = 0x2;             // rewrite_message
inline constexpr RewriterInterests kMessageLists = 0x4;         // rewrite_packet_messages
inline constexpr RewriterInterests kStringTables = 0x8;         // rewrite_string_tables (snapshots)
inline constexpr RewriterInterests kStringTableEntries = 0x10;  // rewrite_string_table_entry
inline constexpr RewriterInterests kCreateStringTable = 0x20;   // rewrite_create_string_table
inline constexpr RewriterInterests kUpdateStringTable = 0x40;   // rewrite_update_string_table
inline constexpr RewriterInterests kEntities = 0x80;            // field values, extra fields, entity questions
inline constexpr RewriterInterests kAll = 0xFF;
}  // namespace rewrite_interest

// The answer of the operations that see a whole command, message or decoded message.
struct RewriteOutcome {
  enum class Kind : std::uint8_t {
    Unchanged,  // keep the item
    Modified,   // the decoded message given was changed in place (for raw bytes: same as Unchanged)
    Replaced,   // use `bytes` instead
    Dropped,    // leave the item out
  };
  Kind kind = Kind::Unchanged;
  Bytes bytes;  // Replaced only

  static RewriteOutcome unchanged() { return {}; }
  static RewriteOutcome modified() { return {Kind::Modified, {}}; }
  static RewriteOutcome replaced(Bytes bytes) { return {Kind::Replaced, std::move(bytes)}; }
  static RewriteOutcome dropped() { return {Kind::Dropped, {}}; }
};

// One message of a packet, as rewrite_packet_messages edits the list.
struct PacketMessage {
  std::uint32_t id = 0;
  Bytes bytes;
  bool operator==(const PacketMessage&) const = default;
};

namespace rewrite {

// One string-table entry as rewriters see it. (The parser's own entries are tickreel::StringTableEntry.)
struct StringTableEntry {
  std::optional<std::string> key;
  std::optional<Bytes> user_data;
  std::int32_t index = 0;
  bool user_data_was_compressed = false;  // stored Snappy-compressed in the input
  bool changed = false;                   // set by whoever changes the entry: then it is written again

  void set_user_data(Bytes data) {
    user_data = std::move(data);
    changed = true;
  }
};

}  // namespace rewrite

using ExtraFields = std::vector<std::pair<std::string, FieldValue>>;

class Rewriter {
 public:
  virtual ~Rewriter() = default;

  virtual RewriterInterests interests() const = 0;

  // 0x1: every demo command (kind without the compression bit, payload inflated).
  virtual Result<RewriteOutcome> rewrite_command(const ParserContext&, std::uint32_t /*tick*/, std::uint32_t /*kind*/,
                                                 ByteView /*payload*/) {
    return RewriteOutcome::unchanged();
  }
  // 0x2: every message of every packet, one by one.
  virtual Result<RewriteOutcome> rewrite_message(const ParserContext&, std::uint32_t /*tick*/, std::uint32_t /*id*/,
                                                 ByteView /*bytes*/) {
    return RewriteOutcome::unchanged();
  }
  // 0x4: the whole message list of a packet, editable.
  virtual Status rewrite_packet_messages(const ParserContext&, std::uint32_t /*tick*/,
                                         std::vector<PacketMessage>& /*messages*/) {
    return Status::success();
  }
  // 0x8: string-table snapshots, editable in place.
  virtual Result<RewriteOutcome> rewrite_string_tables(const ParserContext&, std::uint32_t /*tick*/,
                                                       CDemoStringTables& /*message*/) {
    return RewriteOutcome::unchanged();
  }
  // 0x10: every string-table entry; set `changed` on an entry that you change.
  virtual Status rewrite_string_table_entry(const ParserContext&, std::uint32_t /*tick*/, std::string_view /*table*/,
                                            rewrite::StringTableEntry& /*entry*/) {
    return Status::success();
  }
  // 0x20, 0x40: string-table create and update messages, editable in place.
  virtual Result<RewriteOutcome> rewrite_create_string_table(const ParserContext&, std::uint32_t /*tick*/,
                                                             CSvcMsgCreateStringTable& /*message*/) {
    return RewriteOutcome::unchanged();
  }
  virtual Result<RewriteOutcome> rewrite_update_string_table(const ParserContext&, std::uint32_t /*tick*/,
                                                             CSvcMsgUpdateStringTable& /*message*/) {
    return RewriteOutcome::unchanged();
  }
  // 0x80: a replacement for one field value of an entity (or of an instance baseline: index 0, serial 0).
  virtual std::optional<FieldValue> rewrite_field_value(const ParserContext&, EntityEvent, const Entity&,
                                                        std::string_view /*field*/, const FieldValue& /*current*/) {
    return std::nullopt;
  }
  // 0x80: fields to add to an entity's update. No list (nullopt) hides the lists of later rewriters.
  virtual std::optional<ExtraFields> entity_extra_fields(const ParserContext&, EntityEvent, const Entity&) {
    return ExtraFields{};
  }
  // 0x80: whether the entity's values are offered at all, and whether the writer keeps its state.
  virtual bool should_rewrite_entity(const ParserContext&, EntityEvent, const Entity&) { return true; }
  virtual bool should_track_entity(const ParserContext&, EntityEvent, const Entity&) { return true; }
};

// The shared cell that owns a rewriter. Shared access (any number at a time) or exclusive access (one);
// asking for exclusive access while any access is held, or for shared access while exclusive access is held,
// is a programming error and stops the program.
class RewriterCell {
 public:
  explicit RewriterCell(std::unique_ptr<Rewriter> value) : value_(std::move(value)) {}
  RewriterCell(const RewriterCell&) = delete;
  RewriterCell& operator=(const RewriterCell&) = delete;

  class Shared {
   public:
    explicit Shared(RewriterCell& cell) : cell_(&cell) {
      if (cell.borrows_ < 0) misuse("shared access while exclusive access is held");
      ++cell.borrows_;
    }
    Shared(Shared&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    Shared& operator=(Shared&&) = delete;
    ~Shared() {
      if (cell_) --cell_->borrows_;
    }
    const Rewriter& operator*() const { return *cell_->value_; }
    const Rewriter* operator->() const { return cell_->value_.get(); }

   private:
    RewriterCell* cell_;
  };

  class Exclusive {
   public:
    explicit Exclusive(RewriterCell& cell) : cell_(&cell) {
      if (cell.borrows_ != 0) misuse("exclusive access while other access is held");
      cell.borrows_ = -1;
    }
    Exclusive(Exclusive&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() {
      if (cell_) cell_->borrows_ = 0;
    }
    Rewriter& operator*() const { return *cell_->value_; }
    Rewriter* operator->() const { return cell_->value_.get(); }

   private:
    RewriterCell* cell_;
  };

  Shared read() { return Shared(*this); }
  Exclusive write() { return Exclusive(*this); }
  Rewriter* get() { return value_.get(); }

 private:
  [[noreturn]] static void misuse(const char* what) {
    std::fprintf(stderr, "tickreel: rewriter cell: %s\n", what);
    std::abort();
  }
  std::unique_ptr<Rewriter> value_;
  int borrows_ = 0;  // > 0: shared holders; -1: exclusive
};

// The caller's reference to a registered rewriter of type T; read its results after the pass.
template <class T>
class RewriterHandle {
 public:
  RewriterHandle(std::shared_ptr<RewriterCell> cell, T* value) : cell_(std::move(cell)), value_(value) {}

  template <class Access>
  class Ref {
   public:
    Ref(Access access, T* value) : access_(std::move(access)), value_(value) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    Access access_;
    T* value_;
  };

  // Shared access for reading results; exclusive access for changing the rewriter between passes.
  Ref<RewriterCell::Shared> read() const { return {cell_->read(), value_}; }
  Ref<RewriterCell::Exclusive> write() { return {cell_->write(), value_}; }
  const std::shared_ptr<RewriterCell>& cell() const { return cell_; }

 private:
  std::shared_ptr<RewriterCell> cell_;
  T* value_;
};

}  // namespace tickreel
