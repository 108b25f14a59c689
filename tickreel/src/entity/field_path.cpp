/*
 * Builds the shared Huffman code for the 40 field-path operations from a fixed weight table, and
 * prints paths as text. The tree is built by repeatedly merging the two lightest nodes. A
 * depth-first walk then gives every op its code and length and, for codes of at most 8 bits, its
 * entries in the 256-slot lookup table.
 */
#include "entity/field_path.h"

#include <queue>
#include <vector>

namespace tickreel {

const std::array<std::uint32_t, kFieldPathOps> kFieldPathOpWeights = {
    36271, 10334, 1375, 646, 4128, 35, 3, 521, 2942, 560,  // 0-9
    471,   10530, 251,  0,   0,    0,  0, 0,   0,    0,    // 10-19
    0,     0,     0,    0,   0,    0,  310, 2,  0,    1837, // 20-29
    149,   300,   634,  0,   0,    1,  76,  271, 99,  25474 // 30-39
};

std::string fmt_field_path(const FieldPath& p) {
  std::string out;
  // Clamping last to 6 keeps the loop inside the seven components.
  const std::uint32_t last = p.last < kFieldPathComponents ? p.last : kFieldPathComponents - 1;
  for (std::uint32_t i = 0; i <= last; ++i) {
    if (i) out += '/';
    out += std::to_string(static_cast<std::uint16_t>(p.components[i]));
  }
  return out;
}

std::shared_ptr<const FieldPathCodec> build_field_path_decoder() {
  auto codec = std::make_shared<FieldPathCodec>();
  auto& nodes = codec->nodes_;
  for (int op = 0; op < kFieldPathOps; ++op) {
    nodes[op].weight = kFieldPathOpWeights[op] == 0 ? 1 : kFieldPathOpWeights[op];
    nodes[op].op = op;
  }
  // First out: smallest weight; between equal weights the larger node number.
  auto after = [&nodes](int a, int b) {
    // With this order the queue's top is the lightest node, and among equal weights the one with
    // the higher node number.
    if (nodes[a].weight != nodes[b].weight) return nodes[a].weight > nodes[b].weight;
    return a < b;
  };
  std::priority_queue<int, std::vector<int>, decltype(after)> queue(after);
  for (int op = 0; op < kFieldPathOps; ++op) queue.push(op);
  int next = kFieldPathOps;
  while (queue.size() > 1) {
    const int a = queue.top();
    queue.pop();
    // The first node popped becomes child 0 (bit 0) and the second becomes child 1. The 40 leaves
    // take 39 merges, filling nodes 40 to 78, so the last node made is the root.
    const int b = queue.top();
    queue.pop();
    nodes[next].weight = nodes[a].weight + nodes[b].weight;
    nodes[next].op = -1;
    nodes[next].child[0] = a;
    nodes[next].child[1] = b;
    queue.push(next);
    ++next;
  }
  codec->root_ = queue.top();

  // Codes by a depth-first walk, left (bit 0) before right (bit 1); the root's bit comes first in the stream.
  struct Item {
    int node;
    std::uint32_t code;
    std::uint8_t length;
  };
  std::vector<Item> stack{{codec->root_, 0, 0}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    const auto& n = nodes[it.node];
    if (n.op >= 0) {
      codec->codes_[n.op] = it.code;
      codec->lengths_[n.op] = it.length;
      // A code of length L fills every index whose low L bits equal it, which is 2^(8 - L)
      // entries; a 3-bit code fills 32 slots. The codes are prefix-free, so no slot is filled
      // twice.
      if (it.length <= 8) {
        for (std::uint32_t idx = 0; idx < 256; ++idx) {
          if ((idx & ((1u << it.length) - 1)) == it.code) {
            codec->lookup_[idx] = {static_cast<std::uint8_t>(n.op), it.length};
          }
        }
      }
      continue;
    }
    const auto len = static_cast<std::uint8_t>(it.length + 1);
    // The new bit goes at position length, so the root's branch is bit 0 and is the first bit read
    // from the stream. Child 0 is pushed last, so it is walked first.
    stack.push_back({n.child[1], it.code | (1u << it.length), len});
    stack.push_back({n.child[0], it.code, len});
  }
  return codec;
}

}  // namespace tickreel
