/*
 * Checks the configuration loading path. parse_config turns text into a LoadedConfig or a
 * ConfigError, and config_error_message renders each error variant as one string. load_config
 * reads a given path, or searches when given none, and load_first_config takes the first candidate
 * that is a regular file and logs which one it used. The helpers collapse each result to one
 * string, so most cases compare a single expected message. Disk tests work in a TempDir, and
 * WorkingDir switches the process directory for one test and then restores it.
 */
#include "config/load.hpp"
#include "config/load_detail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "../support/support.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Success becomes "loaded <path>" and failure becomes the rendered error, so both outcomes fit in
// one table and a wrong outcome shows as a readable mismatch.
std::string message_of(const std::expected<LoadedConfig, ConfigError>& r) {
  return r ? "loaded " + r->path.string() : config_error_message(r.error());
}

// Always parses under /c.yaml, which is why every expected message below names that path.
std::string parse_message(std::string_view text) { return message_of(parse_config("/c.yaml", text)); }

TEST(ConfigParse, BlankTextGivesTheDefaults) {
  // Whitespace-only text, a lone document marker and an empty map between markers all count as
  // blank: each gives exactly default_config() and keeps the given path. A lone comment is not
  // blank and fails instead, as the next test shows.
  for (std::string_view text : {"", " ", "\n\n\t \r\n", "\v\f", "\xC2\x85\xC2\xA0\xE3\x80\x80", "---\n", "--- {}\n...\n"}) {
    SCOPED_TRACE(text);
    auto r = parse_config("/etc/x.yaml", text);
    ASSERT_TRUE(r) << config_error_message(r.error());
    EXPECT_EQ(r->path, "/etc/x.yaml");
    EXPECT_EQ(r->config, default_config());
  }
}

TEST(ConfigParse, Failures) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // Errors met while reading give one "invalid configuration in" line, while checks on a fully
  // read file list every problem under "is not valid:". The first document is read before a second
  // one is looked at, so an unknown key in it wins over the multi-document error. In the last case
  // both bare entries become default cameras with the same id, and that duplicate is reported
  // after the relative storage.dir.
  const Case cases[] = {
      {"# only a comment\n", "invalid configuration in /c.yaml: EOF while parsing a value"},
      {"mqtt: {}\n---\n",
       "invalid configuration in /c.yaml: deserializing from YAML containing more than one document is not supported"},
      {"mqtt: {}\n--- [unclosed\n",
       "invalid configuration in /c.yaml: deserializing from YAML containing more than one document is not supported"},
      {"mqt: 1\n---\n",
       "invalid configuration in /c.yaml: unknown field `mqt`, expected one of `mqtt`, `storage`, `retention`, "
       "`recording`, `ffmpeg`, `cameras`, `logging`, `reload`"},
      {"mqtt: [\n", "invalid configuration in /c.yaml: did not find expected node content at line 2 column 1"},
      {"a: *x\n", "invalid configuration in /c.yaml: unknown anchor `x` at line 1 column 4"},
      {"mqtt:\n  client_id: \xFF\n", "invalid configuration in /c.yaml: invalid leading UTF-8 octet at line 2 column 14"},
      {std::string_view("mqtt:\0", 6), "invalid configuration in /c.yaml: control characters are not allowed at line 1 column 6"},
      {"\xEF\xBB\xBFmqtt: ~\n",
       "invalid configuration in /c.yaml: mqtt: invalid type: unit value, expected struct MqttConfig at line 1 column 7"},
      {"cameras: []\n", "configuration in /c.yaml is not valid:\n  - at least one camera must be configured"},
      {"cameras:\n  -\n  -\nstorage:\n  dir: data\n",
       "configuration in /c.yaml is not valid:\n  - storage.dir must be an absolute path, got data\n"
       "  - cameras[1] (\"main\"): duplicate camera id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_message(c.text), c.message);
  }
}

// Anchors a0 to a12 each hold nine aliases to the previous anchor, so expanding x12 would give
// nine to the thirteenth power, about 2.5 trillion, leaves. The expected error is the one for the
// first unknown key x, so reading stops at that key.
TEST(ConfigParse, AliasBombAndDeepNestingFailFastWithOneError) {
  std::string bomb = "x: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 12; ++i) {
    bomb += "x" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  EXPECT_THAT(parse_message(bomb), HasSubstr("unknown field `x`"));
  // A known key first, so reading walks into the shared part.
  EXPECT_EQ(parse_message("cameras: &c [*c]\n"), "invalid configuration in /c.yaml: recursive alias `c` at line 1 column 14");
  // The key fills columns 1 to 9, so the 64th bracket sits at column 73. The error comes there,
  // not after descending through all 200000 brackets.
  const std::string deep = "cameras: " + std::string(200000, '[');
  EXPECT_EQ(parse_message(deep), "invalid configuration in /c.yaml: nesting deeper than 64 levels at line 1 column 73");
}

TEST(ConfigErrorMessage, RendersEveryVariant) {
  struct Case {
    ConfigError error;
    std::string message;
  };
  // A not-found error lists the searched paths one per line in the given order, and an
  // invalid-file error puts each problem on its own "  - " line; neither ends in a newline. The
  // parse error's path holds a byte that the expected message shows rewritten, not copied through.
  const Case cases[] = {
      {ConfigNotFound{{"/w/config.yaml", "/etc/zorvi/framlet/config.yaml"}},
       "configuration file not found; searched:\n/w/config.yaml\n/etc/zorvi/framlet/config.yaml"},
      {ConfigReadError{"/x/c.yaml", "No such file or directory (os error 2)"},
       "could not read /x/c.yaml: No such file or directory (os error 2)"},
      {ConfigParseError{"rel/c\xFF.yaml", "EOF while parsing a value"},
       "invalid configuration in rel/c\xEF\xBF\xBD.yaml: EOF while parsing a value"},
      {ConfigInvalid{"/etc/zorvi/framlet/config.yaml",
                     {"retention.sweep_interval_s must be at least 10", "cameras[1] (\"main\"): duplicate camera id"}},
       "configuration in /etc/zorvi/framlet/config.yaml is not valid:\n"
       "  - retention.sweep_interval_s must be at least 10\n"
       "  - cameras[1] (\"main\"): duplicate camera id"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_error_message(c.error), c.message);
}

// A given path is read as is and never searched. A missing file, a directory and bytes that are
// not valid UTF-8 all come back as "could not read" with the system reason, whereas parse_config
// reports bad bytes in text as invalid configuration.
TEST(ConfigLoad, GivenPathIsReadUnchanged) {
  test::TempDir dir;
  test::write_file(dir / "ok.yaml", "mqtt:\n  client_id: cab\n");
  test::write_file(dir / "bad.yaml", "mqtt:\n  client_id: \"\xFF\"\n");
  fs::create_directory(dir / "sub");
  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {dir / "ok.yaml", "loaded " + (dir / "ok.yaml").string()},
      {dir / "missing.yaml", "could not read " + (dir / "missing.yaml").string() + ": No such file or directory (os error 2)"},
      {dir / "sub", "could not read " + (dir / "sub").string() + ": Is a directory (os error 21)"},
      {dir / "bad.yaml", "could not read " + (dir / "bad.yaml").string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(message_of(load_config(c.path)), c.message);
  }
  EXPECT_EQ(load_config(dir / "ok.yaml")->config.mqtt.client_id, "cab");
  // The superuser ignores permission bits, so a mode 0 file would still be read; the check
  // therefore runs only for other users.
  if (::geteuid() != 0) {
    test::write_file(dir / "locked.yaml", "");
    ::chmod((dir / "locked.yaml").c_str(), 0);
    EXPECT_EQ(message_of(load_config(dir / "locked.yaml")),
              "could not read " + (dir / "locked.yaml").string() + ": Permission denied (os error 13)");
  }
}

// Only the first candidate changes per case, and the second is always a regular file. A missing
// path, a directory and a dangling link are passed over, but a link to a file counts, and the path
// reported is the link, not its target. Each load logs one "using configuration file" line naming
// the chosen path.
TEST(ConfigLoad, SearchTakesTheFirstRegularFile) {
  test::TempDir dir;
  const fs::path first = dir / "wd" / "config.yaml", second = dir / "etc" / "config.yaml";
  test::write_file(dir / "target.yaml", "mqtt:\n  client_id: linked\n");
  test::write_file(second, "mqtt:\n  client_id: fixed\n");
  const std::vector<fs::path> candidates{first, second};
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    std::string client_id;
  };
  const Case cases[] = {
      {"missing", [] {}, "fixed"},
      {"a directory", [&] { fs::create_directories(first); }, "fixed"},
      {"a dangling link",
       [&] {
         fs::create_directories(first.parent_path());
         fs::create_symlink(dir / "nowhere.yaml", first);
       },
       "fixed"},
      {"a link to a file",
       [&] {
         fs::create_directories(first.parent_path());
         fs::create_symlink(dir / "target.yaml", first);
       },
       "linked"},
      {"a file",
       [&] { test::write_file(first, "mqtt:\n  client_id: local\n"); }, "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case created; otherwise the next create_symlink would find the path
    // already taken.
    fs::remove_all(dir / "wd");
    c.arrange();
    logging::testing::Capture capture;
    auto r = load_first_config(candidates);
    ASSERT_TRUE(r) << config_error_message(r.error());
    EXPECT_EQ(r->config.mqtt.client_id, c.client_id);
    const fs::path used = c.client_id == "fixed" ? second : first;
    EXPECT_EQ(r->path, used);
    EXPECT_THAT(capture.matching("using configuration file"),
                testing::ElementsAre(HasSubstr("INFO framlet::config: using configuration file " + used.string())));
  }
}

// Neither a directory nor a missing file counts, so the not-found error lists both candidates in
// search order.
TEST(ConfigLoad, SearchReportsEveryCandidateWhenNoneCounts) {
  test::TempDir dir;
  fs::create_directories(dir / "a" / "config.yaml");
  const std::vector<fs::path> candidates{dir / "a" / "config.yaml", dir / "b" / "config.yaml"};
  auto r = load_first_config(candidates);
  ASSERT_FALSE(r);
  EXPECT_EQ(config_error_message(r.error()), "configuration file not found; searched:\n" +
                                                 candidates[0].string() + "\n" + candidates[1].string());
  EXPECT_EQ(config_search_paths("/w"), (std::vector<fs::path>{"/w/config.yaml", "/etc/zorvi/framlet/config.yaml"}));
}

// Runs the search from a working directory of its own, then goes back.
class WorkingDir {
 public:
  // Saves the current directory before switching, and the destructor switches back, so later tests
  // don't run inside a removed temp directory. Copying is deleted so the restore happens only
  // once.
  explicit WorkingDir(const fs::path& p) : previous_(fs::current_path()) { fs::current_path(p); }
  ~WorkingDir() { fs::current_path(previous_); }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  fs::path previous_;
};

TEST(ConfigLoad, WithoutPathSearchesTheWorkingDirectory) {
  test::TempDir dir;
  test::write_file(dir / "config.yaml", "storage:\n  dir: data\n");
  // The working directory is reported with links resolved, so the expected path is resolved too.
  const fs::path wd = fs::canonical(dir.path());
  WorkingDir in(wd);
  // The relative storage.dir makes validation fail. This proves the file in the working directory
  // was the one read, and the message names it by its full path.
  EXPECT_EQ(message_of(load_config(std::nullopt)),
            "configuration in " + (wd / "config.yaml").string() +
                " is not valid:\n  - storage.dir must be an absolute path, got data");
}

}  // namespace
}  // namespace framlet
