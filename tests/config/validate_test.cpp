/*
 * Checks validate_config against a table of single-field edits to the default configuration, and
 * against one configuration broken in many places at once. Each table case copies default_config,
 * applies its change and compares the complete list of messages. Both the wording and the number
 * of messages therefore matter. The last test pins the reporting order: mqtt, storage, retention,
 * recording, then each camera by index, with that camera's checks in a fixed sequence.
 */
#include "config/validate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace framlet {
namespace {

using Messages = std::vector<std::string>;

// Starts from default_camera so only the id differs. The duplicate-id cases can then build several
// cameras without tripping any other per-camera check.
CameraConfig valid_camera(std::string id) {
  CameraConfig c = default_camera();
  c.id = std::move(id);
  return c;
}

// An empty list for the defaults is what the table test relies on: each case there expects only
// the messages its own edit causes.
TEST(ConfigValidate, TheDefaultsPass) { EXPECT_THAT(validate_config(default_config()), testing::IsEmpty()); }

TEST(ConfigValidate, EachCheckWithItsBoundaries) {
  // Each case has a name for SCOPED_TRACE, an edit applied to a fresh copy of the defaults, and
  // the exact messages wanted, in order.
  struct Case {
    std::string_view name;
    std::function<void(ConfigFile&)> change;
    Messages want;
  };
  // Prefix of every message about the default first camera: its index, then its id in quotes.
  const std::string p0 = "cameras[0] (\"main\")";
  // An empty want means the edit stays within the accepted range. Pairs such as sweep 10 and 9, or
  // fps 1/120 against 0/121, pin both sides of a boundary. Duplicates are reported from the second
  // occurrence on, and an id that fails the format check is still compared for duplicates.
  const Case cases[] = {
      {"client id blank", [](auto& c) { c.mqtt.client_id = " \t\xC2\xA0"; }, {"mqtt.client_id must not be empty"}},
      {"client id padded", [](auto& c) { c.mqtt.client_id = " x "; }, {}},
      {"dir relative", [](auto& c) { c.storage.dir = "data"; }, {"storage.dir must be an absolute path, got data"}},
      {"dir empty", [](auto& c) { c.storage.dir = ""; }, {"storage.dir must be an absolute path, got "}},
      {"dir tilde", [](auto& c) { c.storage.dir = "~/rec"; }, {"storage.dir must be an absolute path, got ~/rec"}},
      // The root, however it is spelt; below it, anything goes.
      {"dir root", [](auto& c) { c.storage.dir = "/"; }, {"storage.dir must not be the root directory, got /"}},
      {"dir root doubled", [](auto& c) { c.storage.dir = "//"; },
       {"storage.dir must not be the root directory, got //"}},
      {"dir root dot", [](auto& c) { c.storage.dir = "/./"; }, {"storage.dir must not be the root directory, got /./"}},
      {"dir root up", [](auto& c) { c.storage.dir = "/srv/.."; },
       {"storage.dir must not be the root directory, got /srv/.."}},
      {"dir top level", [](auto& c) { c.storage.dir = "/srv"; }, {}},
      {"dir dot name", [](auto& c) { c.storage.dir = "/..rec"; }, {}},
      {"dir with percent", [](auto& c) { c.storage.dir = "/srv/st%d"; }, {}},
      {"max age 0 with keep 0",
       [](auto& c) {
         // With min_keep_minutes also 0, the keep-versus-age comparison has nothing to exceed, so
         // only the age message appears. The next case keeps the default 60 minutes and gets both
         // messages.
         c.retention.max_age_days = 0;
         c.retention.min_keep_minutes = 0;
       },
       {"retention.max_age_days must be at least 1"}},
      {"max age 0 with keep 60", [](auto& c) { c.retention.max_age_days = 0; },
       {"retention.max_age_days must be at least 1",
        "retention.min_keep_minutes (60) must not exceed retention.max_age_days (0 days)"}},
      {"max total 0", [](auto& c) { c.retention.max_total_mb = 0; }, {"retention.max_total_mb must be at least 1"}},
      {"floor equal to min free", [](auto& c) { c.retention.stop_below_free_mb = c.retention.min_free_mb; }, {}},
      {"floor above min free", [](auto& c) { c.retention.stop_below_free_mb = 4097; },
       {"retention.stop_below_free_mb (4097) must not exceed retention.min_free_mb (4096): the sweeper has to free "
        "space before the hard floor stops recordings"}},
      {"sweep 10", [](auto& c) { c.retention.sweep_interval_s = 10; }, {}},
      {"sweep 9", [](auto& c) { c.retention.sweep_interval_s = 9; }, {"retention.sweep_interval_s must be at least 10"}},
      {"keep equal to max age",
       [](auto& c) {
         // This is the largest age in days. The keep limit is the same span in minutes, 4294967295
         // × 1440, which needs 64 bits. The case expects equal spans to pass even at this size.
         c.retention.max_age_days = UINT32_MAX;
         c.retention.min_keep_minutes = std::uint64_t{UINT32_MAX} * 1440;
       },
       {}},
      {"keep above max age", [](auto& c) { c.retention.min_keep_minutes = 14 * 1440 + 1; },
       {"retention.min_keep_minutes (20161) must not exceed retention.max_age_days (14 days)"}},
      {"max duration 0", [](auto& c) { c.recording.max_duration_s = 0; }, {"recording.max_duration_s must be at least 1"}},
      {"stop timeout 0", [](auto& c) { c.recording.stop_timeout_s = 0; },
       {"recording.stop_timeout_s and recording.finalize_timeout_s must be at least 1"}},
      {"both timeouts 0",
       [](auto& c) {
         // One timeout at zero, or both, gives the same single combined message rather than one
         // message per field.
         c.recording.stop_timeout_s = 0;
         c.recording.finalize_timeout_s = 0;
       },
       {"recording.stop_timeout_s and recording.finalize_timeout_s must be at least 1"}},
      {"startup grace 0", [](auto& c) { c.recording.startup_grace_ms = 0; }, {}},
      {"stall 10", [](auto& c) { c.recording.stall_timeout_s = 10; }, {}},
      {"stall 9", [](auto& c) { c.recording.stall_timeout_s = 9; },
       {"recording.stall_timeout_s must be at least 10 (Matroska flushes every few seconds)"}},
      {"no cameras", [](auto& c) { c.cameras.clear(); }, {"at least one camera must be configured"}},
      {"id service", [](auto& c) { c.cameras[0].id = "service"; },
       {"cameras[0] (\"service\"): id must be 1-64 of [a-z0-9_-] and not \"service\""}},
      {"id Main", [](auto& c) { c.cameras[0].id = "Main"; },
       {"cameras[0] (\"Main\"): id must be 1-64 of [a-z0-9_-] and not \"service\""}},
      {"id empty", [](auto& c) { c.cameras[0].id = ""; },
       {"cameras[0] (\"\"): id must be 1-64 of [a-z0-9_-] and not \"service\""}},
      {"id 65 bytes", [](auto& c) { c.cameras[0].id = std::string(65, 'a'); },
       {"cameras[0] (\"" + std::string(65, 'a') + "\"): id must be 1-64 of [a-z0-9_-] and not \"service\""}},
      {"id 64 bytes", [](auto& c) { c.cameras[0].id = std::string(62, 'a') + "_-"; }, {}},
      {"id quoted with escapes", [](auto& c) { c.cameras[0].id = "a\"b\n"; },
       {"cameras[0] (\"a\\\"b\\n\"): id must be 1-64 of [a-z0-9_-] and not \"service\""}},
      {"three equal ids", [](auto& c) { c.cameras = {valid_camera("x"), valid_camera("x"), valid_camera("x")}; },
       {"cameras[1] (\"x\"): duplicate camera id", "cameras[2] (\"x\"): duplicate camera id"}},
      {"duplicate of an invalid id", [](auto& c) { c.cameras = {valid_camera("A"), valid_camera("A")}; },
       {"cameras[0] (\"A\"): id must be 1-64 of [a-z0-9_-] and not \"service\"",
        "cameras[1] (\"A\"): id must be 1-64 of [a-z0-9_-] and not \"service\"", "cameras[1] (\"A\"): duplicate camera id"}},
      {"v4l2 device blank", [](auto& c) { c.cameras[0].device = " \t"; }, {p0 + ": device must be set for a v4l2 camera"}},
      {"test device empty",
       [](auto& c) {
         // A test-pattern source needs no device, so the empty device that fails for v4l2 passes
         // here.
         c.cameras[0].source = Source::Test;
         c.cameras[0].device = "";
       },
       {}},
      {"width odd", [](auto& c) { c.cameras[0].width = 641; }, {p0 + ": width and height must be even and non-zero (yuv420p)"}},
      {"width and height odd",
       [](auto& c) {
         // Both dimensions odd still yield one message: the width-and-height check reports once
         // per camera.
         c.cameras[0].width = 641;
         c.cameras[0].height = 481;
       },
       {p0 + ": width and height must be even and non-zero (yuv420p)"}},
      {"height 0", [](auto& c) { c.cameras[0].height = 0; }, {p0 + ": width and height must be even and non-zero (yuv420p)"}},
      {"fps 0", [](auto& c) { c.cameras[0].fps = 0; }, {p0 + ": fps must be 1..=120"}},
      {"fps 121", [](auto& c) { c.cameras[0].fps = 121; }, {p0 + ": fps must be 1..=120"}},
      {"fps 1 and 120", [](auto& c) { c.cameras = {valid_camera("a"), valid_camera("b")}, c.cameras[0].fps = 1, c.cameras[1].fps = 120; }, {}},
      {"crf 0", [](auto& c) { c.cameras[0].crf = 0; }, {}},
      {"crf 51", [](auto& c) { c.cameras[0].crf = 51; }, {}},
      {"crf 52", [](auto& c) { c.cameras[0].crf = 52; }, {p0 + ": crf must be 0..=51"}},
      {"threads 0", [](auto& c) { c.cameras[0].threads = 0; }, {p0 + ": threads must be at least 1"}},
      {"preset VeryFast", [](auto& c) { c.cameras[0].preset = "VeryFast"; }, {p0 + ": preset must be a libx264 preset name"}},
      {"preset fast1", [](auto& c) { c.cameras[0].preset = "fast1"; }, {p0 + ": preset must be a libx264 preset name"}},
      {"preset empty", [](auto& c) { c.cameras[0].preset = ""; }, {p0 + ": preset must be a libx264 preset name"}},
      {"preset nonsense", [](auto& c) { c.cameras[0].preset = "nonsense"; }, {}},
  };
  // Each case starts from a fresh default_config so edits never carry over between cases.
  for (const auto& c : cases) {
    // Labels any failure with the case name, since every iteration fails at the same source line.
    SCOPED_TRACE(c.name);
    ConfigFile config = default_config();
    c.change(config);
    // Compares whole vectors, so an extra, missing or reordered message fails the case.
    EXPECT_EQ(validate_config(config), c.want);
  }
}

// Breaks a field in every section at once so the expected list fixes the order in which sections
// and cameras are checked.
TEST(ConfigValidate, ReportsEveryProblemInCheckOrder) {
  ConfigFile c = default_config();
  // Two cameras share the id main. Only the second is flagged as a duplicate, and its other faults
  // follow the duplicate message.
  c.cameras = {valid_camera("main"), valid_camera("main")};
  c.cameras[1].threads = 0;
  c.cameras[1].fps = 0;
  // Odd width 3 with the default height hits the even-and-non-zero check.
  c.cameras[1].width = 3;
  // An empty device on the default v4l2 source gives the device message.
  c.cameras[1].device = "";
  // Camera 0 has only the preset fault, so its message comes before all of camera 1's.
  c.cameras[0].preset = "";
  // Stall 1, max duration 0 and sweep 1 each sit below their minimums, and each produces its own
  // message.
  c.recording.stall_timeout_s = 1;
  c.recording.max_duration_s = 0;
  c.retention.sweep_interval_s = 1;
  // A relative dir produces only the absolute-path message; no root-directory message follows.
  c.storage.dir = "rel";
  // An empty client id; the expected list starts with it, so mqtt is checked first.
  c.mqtt.client_id = "";
  EXPECT_EQ(validate_config(c), (Messages{
                                    "mqtt.client_id must not be empty",
                                    "storage.dir must be an absolute path, got rel",
                                    "retention.sweep_interval_s must be at least 10",
                                    "recording.max_duration_s must be at least 1",
                                    "recording.stall_timeout_s must be at least 10 (Matroska flushes every few seconds)",
                                    "cameras[0] (\"main\"): preset must be a libx264 preset name",
                                    "cameras[1] (\"main\"): duplicate camera id",
                                    "cameras[1] (\"main\"): device must be set for a v4l2 camera",
                                    "cameras[1] (\"main\"): width and height must be even and non-zero (yuv420p)",
                                    "cameras[1] (\"main\"): fps must be 1..=120",
                                    "cameras[1] (\"main\"): threads must be at least 1",
                                }));
}

}  // namespace
}  // namespace framlet
