/*
 * Tests for the YAML Reader, which yields one document root per next_document call and a null
 * result once the input is used up. The tests check mapping order, scalar styles, tags, one-based
 * line and column marks, document counting, alias sharing and lookup, the depth limit, and the
 * messages for syntax and encoding errors. Nesting depth is checked through each node's height,
 * where a scalar counts as zero and each enclosing collection adds one. After a failure, the
 * reader keeps reporting that same failure.
 */
#include "yaml/reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace framlet::yaml {
namespace {

// Parses only the first document. It returns null both on an error, which also fails the test, and
// on input with no document at all.
NodePtr read_one(std::string_view text) {
  Reader reader(text);
  auto doc = reader.next_document();
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
  if (!doc || !*doc) return nullptr;
  return **doc;
}

// Reads every document in turn and returns the first error message, or "no error" if the input
// runs out without a failure.
std::string read_error(std::string_view text) {
  Reader reader(text);
  for (;;) {
    auto doc = reader.next_document();
    if (!doc) return doc.error().message();
    if (!*doc) return "no error";
  }
}

TEST(YamlReader, BuildsMappingsInDocumentOrderKeepingRepeatedKeys) {
  const auto root = read_one("b: 1\na:\n  - x\n  - 'y'\nb: \"z\"\n");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->kind, Kind::Mapping);
  ASSERT_EQ(root->entries.size(), 3u);
  EXPECT_EQ(root->entries[0].key->text, "b");
  EXPECT_EQ(root->entries[1].key->text, "a");
  EXPECT_EQ(root->entries[2].key->text, "b");
  EXPECT_EQ(root->entries[2].value->style, ScalarStyle::DoubleQuoted);
  const Node& seq = *root->entries[1].value;
  ASSERT_EQ(seq.kind, Kind::Sequence);
  ASSERT_EQ(seq.items.size(), 2u);
  EXPECT_EQ(seq.items[1]->text, "y");
  EXPECT_EQ(seq.items[1]->style, ScalarStyle::SingleQuoted);
  EXPECT_EQ(seq.items[1]->mark, (Mark{4, 5}));
  EXPECT_EQ(root->height, 2u);
}

// Each value's mark is where it starts, or the end of the line when the value is empty. In the
// last case, "v:" sits at column 4 after three spaces, so the value starts at column 9.
TEST(YamlReader, KeepsStylesTagsAndMarks) {
  struct Case {
    std::string_view text;
    ScalarStyle style;
    std::optional<std::string> tag;
    std::string value;
    Mark mark;
  };
  const Case cases[] = {
      {"v: plain", ScalarStyle::Plain, std::nullopt, "plain", {1, 4}},
      {"v:", ScalarStyle::Plain, std::nullopt, "", {1, 3}},
      {"v: ''", ScalarStyle::SingleQuoted, std::nullopt, "", {1, 4}},
      {"v: \"a\\tb\"", ScalarStyle::DoubleQuoted, std::nullopt, "a\tb", {1, 4}},
      {"v: |\n  one\n  two\n", ScalarStyle::Literal, std::nullopt, "one\ntwo\n", {1, 4}},
      {"v: >\n  one\n  two\n", ScalarStyle::Folded, std::nullopt, "one two\n", {1, 4}},
      {"v: !test", ScalarStyle::Plain, "!test", "", {1, 4}},
      {"v: !!str 5", ScalarStyle::Plain, "tag:yaml.org,2002:str", "5", {1, 4}},
      {"v: ! x", ScalarStyle::Plain, "!", "x", {1, 4}},
      {"\n\n   v:   \xC3\xA9t\xC3\xA9 x", ScalarStyle::Plain, std::nullopt, "\xC3\xA9t\xC3\xA9 x", {3, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto root = read_one(c.text);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->entries.size(), 1u);
    const Node& v = *root->entries[0].value;
    EXPECT_EQ(v.kind, Kind::Scalar);
    EXPECT_EQ(v.style, c.style);
    EXPECT_EQ(v.tag, c.tag);
    EXPECT_EQ(v.text, c.value);
    EXPECT_EQ(v.mark, c.mark);
  }
}

// A file holding only a comment has no document. A trailing "---" opens a second, empty document,
// so "a: 1\n---\n" counts 2.
TEST(YamlReader, CountsDocuments) {
  struct Case {
    std::string_view text;
    int documents;
  };
  const Case cases[] = {
      {"", 0}, {"# only a comment\n", 0}, {"---", 1}, {"a: 1", 1},
      {"a: 1\n---\n", 2}, {"--- 1\n--- 2\n--- 3\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader reader(c.text);
    int n = 0;
    for (;;) {
      auto doc = reader.next_document();
      ASSERT_TRUE(doc.has_value()) << doc.error().message();
      if (!*doc) break;
      ++n;
    }
    EXPECT_EQ(n, c.documents);
  }
}

// has_document only detects the next document marker. It does not parse the malformed body after
// it, so the error appears only when next_document reads that body.
TEST(YamlReader, SeesAFurtherDocumentWithoutReadingIt) {
  Reader reader("a: 1\n---\n[unclosed\n");
  ASSERT_TRUE(reader.next_document().has_value());
  auto more = reader.has_document();
  ASSERT_TRUE(more.has_value()) << more.error().message();
  EXPECT_TRUE(*more);
  EXPECT_TRUE(reader.has_document().value_or(false));  // asking again consumes nothing
  EXPECT_FALSE(reader.next_document().has_value());
}

TEST(YamlReader, EmptyDocumentIsAnEmptyPlainScalar) {
  const auto root = read_one("---\n");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->is_empty_plain());
  EXPECT_FALSE(root->tag);
}

TEST(YamlReader, SharesAliasedNodes) {
  const auto root = read_one("a: &x {k: v}\nb: *x\nc: &s text\nd: *s\n");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->entries.size(), 4u);
  EXPECT_EQ(root->entries[0].value.get(), root->entries[1].value.get());
  EXPECT_EQ(root->entries[3].value->text, "text");
  EXPECT_EQ(root->entries[3].value->mark, (Mark{3, 4}));  // the anchored node's own position
}

// In d, the inner &y rebinds the name before *y is read. The alias therefore resolves to "inner"
// rather than to the enclosing sequence, which would be recursive.
TEST(YamlReader, AnAliasNamesTheLatestAnchorOfItsName) {
  const auto root = read_one("a: &x one\nb: &x two\nc: *x\nd: &y [&y inner, *y]\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->entries[2].value->text, "two");
  const Node& d = *root->entries[3].value;
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[1]->text, "inner");
}

// An alias adds the height of its target to the depth where it is used. With 30 brackets, the
// alias sits at column 34 and reaches 30 + 40 = 70 levels, which exceeds kMaxDepth. An anchor
// declared later in the input is reported as unknown.
TEST(YamlReader, RefusesBadAliasesAndDeepNesting) {
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string deep_bad = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // 40 levels anchored, then used 30 levels down: 70 in all.
  const std::string deep_alias =
      "a: &d " + std::string(40, '[') + std::string(40, ']') + "\nb: " + std::string(30, '[') + "*d" +
      std::string(30, ']') + "\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a: *nowhere\n", "unknown anchor `nowhere` at line 1 column 4"},
      {"b: *later\na: &later 1\n", "unknown anchor `later` at line 1 column 4"},
      {"a: &self [1, *self]\n", "recursive alias `self` at line 1 column 14"},
      {"a: &m\n  b:\n    c: *m\n", "recursive alias `m` at line 3 column 8"},
      {deep_ok, "no error"},
      {deep_bad, "nesting deeper than 64 levels at line 1 column 65"},
      {"a: " + std::string(kMaxDepth + 1, '-') + " x\n", "no error"},  // "- - -" would nest, "---..." is text
      {deep_alias, "nesting deeper than 64 levels at line 2 column 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

// Timing and identity together show that the aliases are shared rather than expanded. The top
// node's height is 10 because each of the ten levels adds one over the scalar x.
TEST(YamlReader, AliasBombStaysSmallAndFast) {
  // Nine levels of ten aliases each would expand to 10^9 leaves if copied.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  const auto start = std::chrono::steady_clock::now();
  const auto root = read_one(text);
  ASSERT_TRUE(root);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const Node& top = *root->entries.back().value;
  ASSERT_EQ(top.items.size(), 10u);
  EXPECT_EQ(top.items[0].get(), top.items[9].get());
  EXPECT_EQ(top.height, 10u);
}

TEST(YamlReader, ReportsSyntaxAndEncodingErrorsWithTheirPosition) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  const Case cases[] = {
      {"a: [1, 2\n", "did not find expected ',' or ']' at line 2 column 1"},
      {"a: b: c\n", "mapping values are not allowed in this context at line 1 column 5"},
      {"a: 1\nb: x\xFFy\n", "invalid leading UTF-8 octet at line 2 column 5"},
      {"a: 1\r\n\xC3\xA9: \x01\n", "control characters are not allowed at line 2 column 4"},
      {"x\xE2\x80\xA8y: \xC3\x28", "invalid trailing UTF-8 octet at line 2 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

// Once a read has failed, has_document returns the same error instead of trying to parse again.
TEST(YamlReader, AnErrorIsFinal) {
  Reader reader("a: [\n");
  const auto first = reader.next_document();
  ASSERT_FALSE(first.has_value());
  const auto again = reader.has_document();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), first.error().message());
}

}  // namespace
}  // namespace framlet::yaml
