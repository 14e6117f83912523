// The command line of the real binary: statuses, streams and key texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/support.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;

// Each of these texts is searched for as a substring of the printed help. The help may wrap or add
// words around a text, but each one must appear unbroken somewhere in the stream.
constexpr const char* kAbout = "MQTT-driven camera recorder for cabinets";
constexpr const char* kServeAbout = "Run the service";
constexpr const char* kDevicesAbout = "Print the cameras on this machine as JSON";
constexpr const char* kConfigHelp = "config.yaml (default: ./config.yaml, then /etc/zorvi/framlet/config.yaml)";

enum class Stream { None, Out, Err };

// One run of the binary: args come after the binary's path, and status is the exact exit code
// expected. Here that code is 0 for help and version requests and 2 for every usage error.
struct Case {
  std::vector<std::string> args;
  int status;
  Stream output;                    // the only stream that holds text
  std::vector<std::string> texts;   // each must appear in that stream
  std::vector<std::string> absent;  // none of these may appear there
};

TEST(CommandLine, StatusesStreamsAndTexts) {
  // Neither list is the whole help text. The serve cases also list the devices about text and
  // --version as absent, so the serve help must not mention the other subcommand or the version
  // flag.
  const std::vector<std::string> top_help = {kAbout, "serve", kServeAbout, "devices", kDevicesAbout,
                                             "help", "-h,--help", "-V,--version", "Usage: zorvi-framlet"};
  const std::vector<std::string> serve_help = {kServeAbout, "--config CONFIG", kConfigHelp, "-h,--help",
                                               "Usage: zorvi-framlet serve"};
  // Every usage error exits 2 and writes only to standard error. This covers an empty, missing or
  // doubled --config value and a --config placed before the subcommand. A run with no arguments
  // still prints the top help, but on standard error with status 2.
  const Case cases[] = {
      {{}, 2, Stream::Err, top_help, {}},
      {{"--help"}, 0, Stream::Out, top_help, {}},
      {{"-h"}, 0, Stream::Out, top_help, {}},
      {{"help"}, 0, Stream::Out, top_help, {}},
      {{"help", "serve"}, 0, Stream::Out, serve_help, {kDevicesAbout, "--version"}},
      {{"serve", "--help"}, 0, Stream::Out, serve_help, {kDevicesAbout, "--version"}},
      {{"help", "devices"}, 0, Stream::Out, {kDevicesAbout, "Usage: zorvi-framlet devices"}, {"--config"}},
      {{"help", "record"}, 2, Stream::Err, {"record"}, {}},
      {{"-V"}, 0, Stream::Out, {"zorvi-framlet 0.1.0\n"}, {}},
      {{"--version"}, 0, Stream::Out, {"zorvi-framlet 0.1.0\n"}, {}},
      {{"serve", "--version"}, 2, Stream::Err, {"--version", "Usage: zorvi-framlet serve"}, {}},
      {{"serve", "-V"}, 2, Stream::Err, {"-V"}, {}},
      {{"serve", "--config"}, 2, Stream::Err, {"--config"}, {}},
      {{"serve", "--config", ""}, 2, Stream::Err, {"--config"}, {}},
      {{"serve", "--config="}, 2, Stream::Err, {"--config"}, {}},
      {{"serve", "--config", "a.yaml", "--config", "b.yaml"}, 2, Stream::Err, {"--config"}, {}},
      {{"--config", "a.yaml", "serve"}, 2, Stream::Err, {"--config"}, {}},
      {{"record"}, 2, Stream::Err, {"record", "Usage: zorvi-framlet"}, {}},
      {{"--verbose"}, 2, Stream::Err, {"--verbose"}, {}},
      {{"serve", "--verbose"}, 2, Stream::Err, {"--verbose"}, {}},
      {{"serve", "extra"}, 2, Stream::Err, {"extra"}, {}},
      {{"devices", "--config", "a.yaml"}, 2, Stream::Err, {"--config"}, {}},
      {{"devices", "extra"}, 2, Stream::Err, {"extra"}, {}},
  };
  for (const auto& c : cases) {
    // The binary's path is argv[0], and the help texts derive the program name from it. The
    // symlink test below shows this.
    std::vector<std::string> argv = {test::framlet_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string label;
    // Brackets keep an empty argument visible in the trace. For example, serve, --config and ""
    // give [serve][--config][], which cannot be mistaken for the case without a value.
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label.empty() ? "(no arguments)" : label);

    const auto r = test::run(argv);
    EXPECT_EQ(r.status, c.status);
    // Any output value other than Out selects standard error. The stream not chosen must be empty,
    // and the chosen one must hold some text even when texts is empty.
    const std::string& text = c.output == Stream::Out ? r.out : r.err;
    EXPECT_EQ(c.output == Stream::Out ? r.err : r.out, "");
    EXPECT_FALSE(text.empty());
    for (const auto& t : c.texts) EXPECT_NE(text.find(t), std::string::npos) << "missing " << t << " in:\n" << text;
    for (const auto& t : c.absent) EXPECT_EQ(text.find(t), std::string::npos) << "unexpected " << t << " in:\n" << text;
  }
}

TEST(CommandLine, VersionIsOneLineAndHelpNamesTheProgramAsStarted) {
  EXPECT_EQ(test::run({test::framlet_binary(), "--version"}).out, "zorvi-framlet 0.1.0\n");

  // A symlink runs the same binary under another argv[0]. The help and usage lines then name
  // camrec, while the version line below keeps the fixed program name.
  test::TempDir tmp;
  const fs::path link = tmp / "camrec";
  fs::create_symlink(test::framlet_binary(), link);
  const auto help = test::run({link.string(), "help", "serve"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: camrec serve"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("zorvi-framlet"), std::string::npos) << help.out;
  // Without arguments the usage goes to standard error with status 2, as in the first case above,
  // and it still uses the link's name.
  const auto usage = test::run({link.string()});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("Usage: camrec"), std::string::npos) << usage.err;
  // The version line names the command, not the program path.
  EXPECT_EQ(test::run({link.string(), "-V"}).out, "zorvi-framlet 0.1.0\n");

  // A last component that is not UTF-8 leaves the command's own name.
  const fs::path odd = tmp / "cam\xFFrec";
  // The 0xFF byte makes the last component invalid UTF-8, so the help falls back to the built-in
  // program name instead of the link's name.
  fs::create_symlink(test::framlet_binary(), odd);
  const auto odd_help = test::run({odd.string(), "--help"});
  EXPECT_NE(odd_help.out.find("Usage: zorvi-framlet"), std::string::npos) << odd_help.out;
}

TEST(CommandLine, DevicesPrintsAJsonArray) {
  const auto r = test::run({test::framlet_binary(), "devices"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Without the video4linux class directory there is nothing to list, so the output must be
  // exactly an empty array. Otherwise only the brackets and the trailing newline are checked,
  // since the content depends on the machine.
  if (!fs::exists("/sys/class/video4linux")) {
    EXPECT_EQ(r.out, "[]\n");
  } else {
    // Three bytes is the least an array can take: '[', ']' and the newline. This also keeps
    // front() and the two-character tail within range.
    ASSERT_GE(r.out.size(), 3u);
    EXPECT_EQ(r.out.front(), '[');
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "]\n");
  }
}

}  // namespace
}  // namespace framlet
