/*
 * Reads a YAML stream one document at a time by pulling libyaml parse events. Reader forwards to
 * Impl, which owns the parser over the caller's text. has_document skips events up to a
 * DOCUMENT-START and records it in at_document. next_document then feeds each event to a fresh
 * Builder until DOCUMENT-END. Builder keeps a stack of open collections and an anchor table, and
 * attaches each finished node to its parent. The first error is stored in failure, and every later
 * call returns it.
 */
#include "yaml/reader.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace framlet::yaml {

std::string Error::message() const {
  return problem_ + " at line " + std::to_string(mark_.line) + " column " + std::to_string(mark_.column);
}

namespace {

// libyaml counts lines and columns from 0; Mark counts them from 1.
Mark mark_of(const yaml_mark_t& m) { return {m.line + 1, m.column + 1}; }

std::string c_text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// An untagged node stays distinct from a tagged one: none, not an empty string.
std::optional<std::string> tag_of(const yaml_char_t* tag) {
  if (!tag) return std::nullopt;
  return c_text(tag);
}

// Line and column of a byte offset, counted the way libyaml counts its marks:
// characters, with CR, LF, CR LF, NEL, LS and PS each ending a line. The text
// before a reader error's offset is well-formed, so it decodes cleanly.
Mark mark_at_offset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Mark m;
  for (std::size_t i = 0; i < offset;) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\r') {
      // CR LF counts as one break, but only when the LF lies before offset; a lone CR is one break
      // too.
      i += (i + 1 < offset && text[i + 1] == '\n') ? 2 : 1;
      ++m.line;
      m.column = 1;
      continue;
    }
    if (b == '\n') {
      ++i;
      ++m.line;
      m.column = 1;
      continue;
    }
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      // NEL is two bytes led by 0xC2; LS and PS are three bytes led by 0xE2.
      i += b == 0xC2 ? 2 : 3;
      ++m.line;
      m.column = 1;
      continue;
    }
    // An offset inside a character (a bad trailing octet) points at its start.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The length is read from the lead byte alone. A character that would run past offset is not
    // counted, so the column stays at its start.
    if (i + len > offset) break;
    i += len;
    ++m.column;
  }
  return m;
}

ScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

// One libyaml event, released when it goes out of scope.
struct Event {
  yaml_event_t e{};
  // Set only after a successful parse, so an event libyaml never filled is never deleted.
  bool owned = false;
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (owned) yaml_event_delete(&e);
  }
};

}  // namespace

struct Reader::Impl {
  std::string_view text;
  yaml_parser_t parser{};
  bool initialised = false;
  bool at_document = false;  // a DOCUMENT-START was consumed, its content not yet
  // Set at STREAM-END; after that has_document reads no further events.
  bool ended = false;
  // The first error, returned again by every later call.
  std::optional<Error> failure;

  explicit Impl(std::string_view t) : text(t) {
    // libyaml skips a byte order mark but counts it in the first line's
    // columns; without it positions match what an editor shows.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // On failure the parser is not deleted, and the stored error makes every call report out of
    // memory.
    if (yaml_parser_initialize(&parser) == 0) {
      failure.emplace("out of memory", Mark{});
      return;
    }
    initialised = true;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  }
  ~Impl() {
    if (initialised) yaml_parser_delete(&parser);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Error fail(Error e) {
    failure = e;
    return e;
  }

  // A missing problem text is reported as out of memory. Reader errors carry a byte offset rather
  // than a mark, so their position is recounted from the text.
  Error parser_error() {
    std::string problem = parser.problem ? parser.problem : "";
    if (parser.error == YAML_MEMORY_ERROR || problem.empty()) problem = "out of memory";
    const Mark mark = parser.error == YAML_READER_ERROR ? mark_at_offset(text, parser.problem_offset)
                                                        : mark_of(parser.problem_mark);
    return fail(Error(std::move(problem), mark));
  }

  std::expected<void, Error> next(Event& ev) {
    if (yaml_parser_parse(&parser, &ev.e) == 0) return std::unexpected(parser_error());
    ev.owned = true;
    return {};
  }

  std::expected<bool, Error> has_document() {
    if (failure) return std::unexpected(*failure);
    // A start that was already consumed is not looked for again, so repeated calls give true
    // without reading.
    if (at_document) return true;
    while (!ended) {
      Event ev;
      if (auto r = next(ev); !r) return std::unexpected(r.error());
      switch (ev.e.type) {
        case YAML_DOCUMENT_START_EVENT: at_document = true; return true;
        case YAML_STREAM_END_EVENT:
        // A missing event ends the stream just as STREAM-END does.
        case YAML_NO_EVENT: ended = true; break;
        default: break;  // STREAM-START
      }
    }
    return false;
  }

  std::expected<std::optional<NodePtr>, Error> next_document();
};

namespace {

// Assembles one document's events into a tree.
class Builder {
 public:
  std::expected<void, Error> scalar(const yaml_event_t& e) {
    auto node = std::make_shared<Node>();
    node->kind = Kind::Scalar;
    node->mark = mark_of(e.start_mark);
    node->tag = tag_of(e.data.scalar.tag);
    node->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    node->style = style_of(e.data.scalar.style);
    // A redefined anchor replaces the earlier one, so later aliases get the new node.
    if (e.data.scalar.anchor) anchors_[c_text(e.data.scalar.anchor)] = {++next_id_, node};
    attach(std::move(node));
    return {};
  }

  std::expected<void, Error> alias(const yaml_event_t& e) {
    const std::string name = c_text(e.data.alias.anchor);
    const Mark mark = mark_of(e.start_mark);
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) return std::unexpected(Error("unknown anchor `" + name + "`", mark));
    // A null node means the anchored collection is still open, so the alias lies inside it.
    if (!it->second.node) return std::unexpected(Error("recursive alias `" + name + "`", mark));
    // Depth counts through the alias. With 62 collections open and an anchored node of height 3,
    // the total is 65, which exceeds 64.
    if (open_.size() + it->second.node->height > kMaxDepth) return std::unexpected(too_deep(mark));
    attach(it->second.node);
    return {};
  }

  std::expected<void, Error> start(const yaml_event_t& e, Kind kind) {
    const Mark mark = mark_of(e.start_mark);
    // With 64 collections open, a 65th is refused before anything is pushed.
    if (open_.size() >= kMaxDepth) return std::unexpected(too_deep(mark));
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->mark = mark;
    node->height = 1;
    // libyaml keeps the anchor and tag in a different union member for each kind.
    const yaml_char_t* anchor = kind == Kind::Mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
    node->tag = tag_of(kind == Kind::Mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag);
    Open frame{node, std::nullopt, 0, nullptr};
    if (anchor) {
      // Until the node is complete its anchor names an open node: an alias to
      // it from inside would make the tree recursive.
      frame.anchor = c_text(anchor);
      frame.anchor_id = ++next_id_;
      anchors_[*frame.anchor] = {frame.anchor_id, nullptr};
    }
    open_.push_back(std::move(frame));
    return {};
  }

  void end() {
    // Each end event closes the innermost open collection.
    Open frame = std::move(open_.back());
    open_.pop_back();
    if (frame.anchor) {
      // A later node may have taken the name meanwhile; the latest one stays.
      auto& slot = anchors_[*frame.anchor];
      if (slot.id == frame.anchor_id) slot.node = frame.node;
    }
    attach(std::move(frame.node));
  }

  NodePtr root() const { return root_; }

 private:
  struct Open {
    std::shared_ptr<Node> node;
    std::optional<std::string> anchor;
    // Tells this anchoring apart from a later one under the same name.
    std::uint64_t anchor_id;
    NodePtr key;  // mappings: a key waiting for its value
  };
  struct Anchor {
    std::uint64_t id = 0;
    NodePtr node;  // null while the anchored node is still open
  };

  static Error too_deep(Mark mark) {
    return Error("nesting deeper than " + std::to_string(kMaxDepth) + " levels", mark);
  }

  void attach(NodePtr node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return;
    }
    Open& parent = open_.back();
    // A scalar of height 0 makes its sequence at least 1; that sequence inside a mapping makes the
    // mapping at least 2.
    parent.node->height = std::max(parent.node->height, node->height + 1);
    if (parent.node->kind == Kind::Sequence) {
      parent.node->items.push_back(std::move(node));
    } else if (!parent.key) {
      parent.key = std::move(node);
    } else {
      parent.node->entries.push_back({std::move(parent.key), std::move(node)});
      parent.key = nullptr;
    }
  }

  // The open collections, innermost last; the vector's size is the current depth.
  std::vector<Open> open_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::uint64_t next_id_ = 0;
  NodePtr root_;
};

}  // namespace

std::expected<std::optional<NodePtr>, Error> Reader::Impl::next_document() {
  auto more = has_document();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  // Cleared first, so the next has_document looks for a new DOCUMENT-START.
  at_document = false;
  Builder builder;
  for (;;) {
    Event ev;
    if (auto r = next(ev); !r) return std::unexpected(r.error());
    std::expected<void, Error> step;
    switch (ev.e.type) {
      case YAML_SCALAR_EVENT: step = builder.scalar(ev.e); break;
      case YAML_ALIAS_EVENT: step = builder.alias(ev.e); break;
      case YAML_SEQUENCE_START_EVENT: step = builder.start(ev.e, Kind::Sequence); break;
      case YAML_MAPPING_START_EVENT: step = builder.start(ev.e, Kind::Mapping); break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: builder.end(); break;
      case YAML_DOCUMENT_END_EVENT:
        // A document that attached no node is an error rather than an empty root.
        if (!builder.root()) return std::unexpected(fail(Error("document without content", mark_of(ev.e.start_mark))));
        return std::optional<NodePtr>(builder.root());
      // Any other event here, such as another DOCUMENT-START, is an error.
      default: return std::unexpected(fail(Error("unexpected event in a document", mark_of(ev.e.start_mark))));
    }
    // Builder errors are stored too, so later calls repeat them.
    if (!step) return std::unexpected(fail(step.error()));
  }
}

// The Impl is built at once; an initialisation failure shows at the first call.
Reader::Reader(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
Reader::~Reader() = default;

std::expected<bool, Error> Reader::has_document() { return impl_->has_document(); }

std::expected<std::optional<NodePtr>, Error> Reader::next_document() { return impl_->next_document(); }

}  // namespace framlet::yaml
