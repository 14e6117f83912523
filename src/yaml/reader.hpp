#pragma once
// Reads a YAML stream into node trees, one document at a time, over libyaml's
// event API. Aliases are resolved by sharing the anchored node; unknown and
// recursive aliases and nesting deeper than kMaxDepth are reading errors.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/node.hpp"

namespace framlet::yaml {

// Deepest nesting of mappings and sequences accepted, counted through aliases.
inline constexpr std::size_t kMaxDepth = 64;

class Error {
 public:
  Error(std::string problem, Mark mark) : problem_(std::move(problem)), mark_(mark) {}
  const std::string& problem() const { return problem_; }
  Mark mark() const { return mark_; }
  // "{problem} at line {line} column {column}"
  std::string message() const;

 private:
  std::string problem_;
  Mark mark_;
};

class Reader {
 public:
  // `text` is read as UTF-8 and must outlive the reader.
  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // True when another document follows; false at the end of the stream.
  // Looks only at the document's start, not at its content.
  std::expected<bool, Error> has_document();

  // The root of the next document, or none at the end of the stream.
  // An error is final: every later call gives it again.
  std::expected<std::optional<NodePtr>, Error> next_document();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace framlet::yaml
