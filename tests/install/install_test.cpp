// `cmake --install` of this build tree into a temporary DESTDIR: the installed
// binary runs, the systemd unit starts it from where it was installed, and the
// example configuration beside the documentation loads as the defaults it shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support/support.hpp"
#include "config/load.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;

// `path` (absolute, as on the target system) inside the DESTDIR `root`.
fs::path staged(const fs::path& root, const fs::path& path) { return root / path.relative_path(); }

TEST(Install, TheBinaryTheUnitAndTheExampleConfiguration) {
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
                                 "KillMode=mixed", "UMask=0027", "TimeoutStopSec=90", "StateDirectory=zorvi/framlet"}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }

  const auto example = load_config(staged(dest.path(), FRAMLET_INSTALLED_EXAMPLE));
  ASSERT_TRUE(example.has_value()) << config_error_message(example.error());
  EXPECT_EQ(example->config, default_config());
  // The unit's state directory is the storage directory the service uses by default.
  EXPECT_EQ(example->config.storage.dir, "/var/lib/zorvi/framlet");
}

}  // namespace
}  // namespace framlet
