#pragma once
// The YAML node tree: what one document holds once its events are assembled.
// Aliased nodes are shared, not copied, so the tree is a directed acyclic graph.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace framlet::yaml {

// A position in the text, both counted from 1; columns count characters.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const Mark&) const = default;
};

enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Entry {
  NodePtr key;
  NodePtr value;
};

struct Node {
  Kind kind = Kind::Scalar;
  Mark mark;                       // where the node starts (a block mapping: its first key)
  std::optional<std::string> tag;  // resolved tag ("!test", "tag:yaml.org,2002:str"); none when untagged
  std::string text;                // scalars only
  ScalarStyle style = ScalarStyle::Plain;  // scalars only
  std::vector<NodePtr> items;      // sequences only
  std::vector<Entry> entries;      // mappings only: document order, repeated keys kept
  std::size_t height = 0;          // collections nested in this node, itself included (a scalar: 0)

  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_plain() const { return kind == Kind::Scalar && style == ScalarStyle::Plain; }
  // A plain scalar without text: what a key or a list dash followed by nothing gives.
  bool is_empty_plain() const { return is_plain() && text.empty(); }
};

}  // namespace framlet::yaml
