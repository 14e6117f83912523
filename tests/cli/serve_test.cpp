// The serve branch of the real binary: configuration errors, the start line and a
// start-up failure. The running service has its own tests in tests/integration.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../support/support.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;

bool ends_with(const std::string& s, const std::string& tail) { return s.ends_with(tail); }

class Serve : public ::testing::Test {
 protected:
  test::RunResult serve(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test::framlet_binary(), "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunOptions options;
    options.cwd = tmp_.path();
    options.unset_env = {"FRAMLET_LOG"};
    return test::run(argv, options);
  }
  test::TempDir tmp_;
};

TEST_F(Serve, MissingConfigFileIsAReadErrorWithoutSearch) {
  test::write_file(tmp_ / "config.yaml", "");  // a search would find this one
  const std::string missing = (tmp_ / "missing.yaml").string();
  const auto r = serve({"--config", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("configuration error: could not read " + missing + ": ")) << r.err;
  EXPECT_TRUE(ends_with(r.err, "\n")) << r.err;
  EXPECT_EQ(test::lines_of(r.err).size(), 1u) << r.err;
}

TEST_F(Serve, NoConfigAnywhereListsBothSearchedPlaces) {
  if (fs::exists("/etc/zorvi/framlet/config.yaml")) GTEST_SKIP() << "/etc/zorvi/framlet/config.yaml exists here";
  const auto r = serve({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const auto lines = test::lines_of(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "configuration error: configuration file not found; searched:");
  EXPECT_TRUE(ends_with(lines[1], "config.yaml")) << lines[1];
  EXPECT_EQ(lines[2], "/etc/zorvi/framlet/config.yaml");
  EXPECT_TRUE(ends_with(r.err, "\n"));
}

TEST_F(Serve, InvalidConfigIsReportedBeforeLoggingStarts) {
  test::write_file(tmp_ / "config.yaml", "cameras: []\n");
  const auto r = serve({"--config", "config.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("configuration error: ")) << r.err;
}

// The broker's password never shows in a configuration error, also where a
// forgotten colon makes it part of the mqtt section's one string.
TEST_F(Serve, AConfigurationErrorHidesTheMqttSectionsValues) {
  test::write_file(tmp_ / "config.yaml", "mqtt:\n  password S3cret\n");
  const auto r = serve({"--config", "config.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "configuration error: invalid configuration in config.yaml: mqtt: invalid type: string \"<hidden>\", "
            "expected struct MqttConfig at line 2 column 3\n");
}

// A broker address the service refuses: the run ends right after the start line.
constexpr const char* kUnusableBroker = "mqtt:\n  broker: \"ws://127.0.0.1\"\n";
constexpr const char* kBrokerError =
    "ERROR zorvi_framlet: mqtt.broker: broker scheme \"ws\" is not supported: this build has no TLS or WebSocket "
    "transport compiled in";

TEST_F(Serve, ValidConfigLogsTheStartLineThenTheStartUpFailure) {
  fs::create_directories(tmp_ / "conf");
  test::write_file(tmp_ / "config.yaml", std::string(kUnusableBroker) + "logging:\n  level: zorvi_framlet=info\n");
  test::write_file(tmp_ / "caf\xFF.yaml", kUnusableBroker);
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // the path in the start line
  };
  const Case cases[] = {
      {{"--config", "./conf/../config.yaml"}, "./conf/../config.yaml"},  // exactly as given
      {{"--config=config.yaml"}, "config.yaml"},
      {{"--config", "caf\xFF.yaml"}, "caf\xEF\xBF\xBD.yaml"},  // invalid UTF-8 replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const auto r = serve(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const auto lines = test::lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(ends_with(lines[0], " INFO zorvi_framlet: zorvi-framlet 0.1.0 using " + c.shown)) << lines[0];
    EXPECT_TRUE(ends_with(lines[1], kBrokerError)) << lines[1];
  }
}

TEST_F(Serve, SearchHitIsTheFileInTheWorkingDirectory) {
  test::write_file(tmp_ / "config.yaml", kUnusableBroker);
  const auto r = serve({});
  EXPECT_EQ(r.status, 1);
  const auto lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
  EXPECT_TRUE(ends_with(lines[0], "config.yaml")) << lines[0];
  EXPECT_NE(lines[0].find("zorvi-framlet 0.1.0 using "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace framlet
