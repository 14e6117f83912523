// `cmake --install` of this build tree into a temporary DESTDIR: the installed
// binary runs, the systemd unit starts it from where it was installed as the
// user the sysusers.d file creates, the README quotes that unit, and the
// example configuration beside the documentation loads as the defaults it shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../support/support.hpp"
#include "config/load.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;

// `path` (absolute, as on the target system) inside the DESTDIR `root`.
fs::path staged(const fs::path& root, const fs::path& path) { return root / path.relative_path(); }

// The fields of the line for `name` in an /etc/passwd or /etc/group file (none
// when there is no such line).
std::vector<std::string> entry(const std::string& file, const std::string& name) {
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name + ":")) continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    if (line.ends_with(':')) fields.emplace_back();
    return fields;
  }
  return {};
}

TEST(Install, TheBinaryTheUnitItsUserAndTheExampleConfiguration) {
  test::TempDir dest;
  test::RunOptions into_dest;
  into_dest.set_env["DESTDIR"] = dest.path().string();
  const test::RunResult installed = test::run({FRAMLET_CMAKE, "--install", FRAMLET_BUILD_DIR}, into_dest);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const test::RunResult version = test::run({staged(dest.path(), FRAMLET_INSTALLED_BINARY).string(), "--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, test::run({test::framlet_binary(), "--version"}).out);

  const std::string unit = test::read_file(staged(dest.path(), FRAMLET_INSTALLED_UNIT));
  ASSERT_FALSE(unit.empty()) << "no unit at " << FRAMLET_INSTALLED_UNIT;
  for (const std::string line : {"ExecStart=" FRAMLET_INSTALLED_BINARY " serve --config /etc/zorvi/framlet/config.yaml",
                                 "KillMode=mixed", "UMask=0027", "TimeoutStopSec=240", "StateDirectory=zorvi/framlet"}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }

  // The README's copy of the unit, from [Unit] on, is the unit as installed
  // (with the default prefix, which it shows).
  std::string unit_text = unit.substr(unit.find("[Unit]\n"));
  const std::string binary = FRAMLET_INSTALLED_BINARY, shown = "/usr/local/bin/zorvi-framlet";
  for (auto at = unit_text.find(binary); at != std::string::npos; at = unit_text.find(binary, at + shown.size()))
    unit_text.replace(at, binary.size(), shown);
  const std::string readme = test::read_file(staged(dest.path(), FRAMLET_INSTALLED_EXAMPLE).parent_path() / "README.md");
  const auto quoted = readme.find("```ini\n[Unit]\n");
  ASSERT_NE(quoted, std::string::npos) << "the README quotes no unit";
  const auto quote_begin = quoted + std::string("```ini\n").size();
  const auto quote_end = readme.find("```\n", quote_begin);
  ASSERT_NE(quote_end, std::string::npos);
  EXPECT_EQ(readme.substr(quote_begin, quote_end - quote_begin), unit_text);

  const auto example = load_config(staged(dest.path(), FRAMLET_INSTALLED_EXAMPLE));
  ASSERT_TRUE(example.has_value()) << config_error_message(example.error());
  EXPECT_EQ(example->config, default_config());
  // The unit's state directory is the storage directory the service uses by default.
  EXPECT_EQ(example->config.storage.dir, "/var/lib/zorvi/framlet");

  // systemd-sysusers, on the DESTDIR as the root, creates from the installed
  // file the user and groups the unit names, its home the storage directory.
  for (const std::string line : {"User=zorvi-framlet", "Group=zorvi-framlet", "SupplementaryGroups=video"}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }
  fs::create_directories(dest / "etc");
  const test::RunResult users = test::run(
      {FRAMLET_SYSUSERS, "--root=" + dest.path().string(), staged(dest.path(), FRAMLET_INSTALLED_SYSUSERS).string()});
  ASSERT_EQ(users.status, 0) << FRAMLET_SYSUSERS << ": " << users.err;
  const auto user = entry(test::read_file(dest / "etc/passwd"), "zorvi-framlet");
  ASSERT_EQ(user.size(), 7u) << users.err;
  EXPECT_EQ(user[5], example->config.storage.dir);
  EXPECT_EQ(user[6], "/usr/sbin/nologin");
  const std::string groups = test::read_file(dest / "etc/group");
  const auto own = entry(groups, "zorvi-framlet");
  ASSERT_EQ(own.size(), 4u) << groups;
  EXPECT_EQ(own[2], user[3]) << "the user's primary group is not its own";
  const auto video = entry(groups, "video");
  ASSERT_EQ(video.size(), 4u) << groups;
  EXPECT_EQ(video[3], "zorvi-framlet");
}

}  // namespace
}  // namespace framlet
