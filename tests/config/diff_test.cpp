// Which sections a reload changes, and which of them the service can apply.
#include "config/diff.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace framlet {
namespace {

using Names = std::vector<std::string>;

// The path defaults to a fixed value because diff_config ignores it, as
// ThePathOfTheFileIsNotCompared checks.
LoadedConfig loaded(ConfigFile config, std::filesystem::path path = "/etc/zorvi/framlet/config.yaml") {
  return LoadedConfig{std::move(path), std::move(config)};
}

// Only the id is set, so two cameras built here differ in nothing but their ids.
CameraConfig camera(std::string id) {
  CameraConfig c;
  c.id = std::move(id);
  return c;
}

// applied lists the changed sections the service takes on while running, and restart_needed lists
// the changed sections it cannot take on that way. Both lists are compared in order.
struct Edit {
  const char* what;
  std::function<void(ConfigFile&)> edit;
  Names applied;
  Names restart_needed;
};

TEST(DiffConfig, EachEditNamesItsSectionsInBothDirections) {
  // Some entries change nothing the diff counts. "nothing" and a trailing slash on storage.dir
  // give two empty lists. A level differing only in letter case still counts as a logging change,
  // and so does a username or password going from none to an empty string.
  const Edit edits[] = {
      {"nothing", [](ConfigFile&) {}, {}, {}},
      {"logging level", [](ConfigFile& c) { c.logging.level = "debug"; }, {"logging"}, {}},
      {"logging level in another case only", [](ConfigFile& c) { c.logging.level = "INFO"; }, {"logging"}, {}},
      {"retention max_age_days", [](ConfigFile& c) { c.retention.max_age_days = 1; }, {"retention"}, {}},
      {"retention max_total_mb", [](ConfigFile& c) { c.retention.max_total_mb = 1; }, {"retention"}, {}},
      {"retention min_free_mb", [](ConfigFile& c) { c.retention.min_free_mb = 1; }, {"retention"}, {}},
      {"retention stop_below_free_mb", [](ConfigFile& c) { c.retention.stop_below_free_mb = 1; }, {"retention"}, {}},
      {"retention sweep_interval_s", [](ConfigFile& c) { c.retention.sweep_interval_s = 60; }, {"retention"}, {}},
      {"retention min_keep_minutes", [](ConfigFile& c) { c.retention.min_keep_minutes = 0; }, {"retention"}, {}},
      {"sweep interval and broker",
       [](ConfigFile& c) {
         // One edit can touch two sections and be split across both lists: retention lands in
         // applied and mqtt in restart_needed.
         c.retention.sweep_interval_s = 60;
         c.mqtt.broker = "10.0.0.1:1883";
       },
       {"retention"},
       {"mqtt"}},
      {"mqtt client_id", [](ConfigFile& c) { c.mqtt.client_id = "cab-7"; }, {}, {"mqtt"}},
      {"mqtt username none to empty", [](ConfigFile& c) { c.mqtt.username = ""; }, {}, {"mqtt"}},
      {"mqtt password none to empty", [](ConfigFile& c) { c.mqtt.password = ""; }, {}, {"mqtt"}},
      {"storage thumbnails", [](ConfigFile& c) { c.storage.thumbnails = false; }, {}, {"storage"}},
      {"storage dir", [](ConfigFile& c) { c.storage.dir = "/srv/rec"; }, {}, {"storage"}},
      {"storage dir with a trailing slash", [](ConfigFile& c) { c.storage.dir += "/"; }, {}, {}},
      {"recording max_duration_s", [](ConfigFile& c) { c.recording.max_duration_s = 1; }, {}, {"recording"}},
      {"recording stop_timeout_s", [](ConfigFile& c) { c.recording.stop_timeout_s = 1; }, {}, {"recording"}},
      {"recording startup_grace_ms", [](ConfigFile& c) { c.recording.startup_grace_ms = 1; }, {}, {"recording"}},
      {"recording finalize_timeout_s", [](ConfigFile& c) { c.recording.finalize_timeout_s = 1; }, {}, {"recording"}},
      {"recording stall_timeout_s", [](ConfigFile& c) { c.recording.stall_timeout_s = 1; }, {}, {"recording"}},
      {"ffmpeg program", [](ConfigFile& c) { c.ffmpeg.ffmpeg = "/opt/ffmpeg"; }, {}, {"ffmpeg"}},
      {"ffprobe program", [](ConfigFile& c) { c.ffmpeg.ffprobe = "/opt/ffprobe"; }, {}, {"ffmpeg"}},
      {"a camera more", [](ConfigFile& c) { c.cameras.push_back(camera("door")); }, {}, {"cameras"}},
      {"cameras swapped", [](ConfigFile& c) { c.cameras = {camera("door"), camera("main")}; }, {}, {"cameras"}},
      {"camera id", [](ConfigFile& c) { c.cameras[0].id = "door"; }, {}, {"cameras"}},
      {"camera source", [](ConfigFile& c) { c.cameras[0].source = Source::Test; }, {}, {"cameras"}},
      {"camera device", [](ConfigFile& c) { c.cameras[0].device = "/dev/video2"; }, {}, {"cameras"}},
      {"camera input_format", [](ConfigFile& c) { c.cameras[0].input_format = "mjpeg"; }, {}, {"cameras"}},
      {"camera width", [](ConfigFile& c) { c.cameras[0].width = 1280; }, {}, {"cameras"}},
      {"camera height", [](ConfigFile& c) { c.cameras[0].height = 720; }, {}, {"cameras"}},
      {"camera fps", [](ConfigFile& c) { c.cameras[0].fps = 30; }, {}, {"cameras"}},
      {"camera preset", [](ConfigFile& c) { c.cameras[0].preset = "slow"; }, {}, {"cameras"}},
      {"camera crf", [](ConfigFile& c) { c.cameras[0].crf = 23; }, {}, {"cameras"}},
      {"camera threads", [](ConfigFile& c) { c.cameras[0].threads = 4; }, {}, {"cameras"}},
      {"reload enabled", [](ConfigFile& c) { c.reload.enabled = false; }, {}, {"reload"}},
      {"reload watch_interval_ms", [](ConfigFile& c) { c.reload.watch_interval_ms = 500; }, {}, {"reload"}},
      {"every section",
       [](ConfigFile& c) {
         // Each of the eight sections gets one change, made here in nearly reverse order. The
         // expected lists still run from logging to reload, so the order in which diff_config
         // reports sections does not depend on which field changed first.
         c.reload.enabled = false;
         c.cameras[0].fps = 5;
         c.ffmpeg.ffmpeg = "ff";
         c.recording.stall_timeout_s = 5;
         c.storage.dir = "/x";
         c.mqtt.username = "u";
         c.retention.max_age_days = 2;
         c.logging.level = "warn";
       },
       {"logging", "retention"},
       {"mqtt", "storage", "recording", "ffmpeg", "cameras", "reload"}},
  };
  // With two cameras, main and door, an edit can swap them or change cameras[0] and stay in range.
  ConfigFile two_cameras = default_config();
  two_cameras.cameras = {camera("main"), camera("door")};
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    // Each edit starts from a fresh copy of the base, so earlier edits never carry over.
    ConfigFile changed = two_cameras;
    e.edit(changed);
    const ConfigDiff forward = diff_config(loaded(two_cameras), loaded(changed));
    EXPECT_EQ(forward.applied, e.applied);
    EXPECT_EQ(forward.restart_needed, e.restart_needed);
    // Swapping old and new must give the same diff. A change is reported the same way whichever
    // side holds it.
    EXPECT_EQ(diff_config(loaded(changed), loaded(two_cameras)), forward);
  }
}

TEST(DiffConfig, ThePathOfTheFileIsNotCompared) {
  // Two different paths with the same content give an empty diff.
  EXPECT_EQ(diff_config(loaded(default_config(), "/a.yaml"), loaded(default_config(), "/b/c.yaml")), ConfigDiff{});
}

TEST(DiffConfig, StorageDirIsComparedComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Empty and "." components are ignored, but ".." is not resolved, so /a/b/../c differs from
  // /a/c. A relative path differs from an absolute one. /var/lib and /var/li/b differ, which shows
  // components are compared rather than the joined characters.
  const Case cases[] = {
      {"/var/lib/x", "/var/lib/x/", true},
      {"/var/lib/x", "/var//lib///x", true},
      {"/var/lib/x", "/var/./lib/x/.", true},
      {"x/y", "./x//y/", true},
      {"/", "//", true},
      {"/a/b/../c", "/a/c", false},
      {"/a/b/..", "/a", false},
      {"/var/lib/x", "var/lib/x", false},
      {"/var/lib/x", "/var/lib/y", false},
      {"/var/lib/x", "/var/lib/x/y", false},
      {"/var/lib", "/var/li/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    ConfigFile a = default_config();
    ConfigFile b = default_config();
    a.storage.dir = c.a;
    b.storage.dir = c.b;
    // Only restart_needed is checked here. Equal forms must produce no storage entry at all.
    const Names expected = c.same ? Names{} : Names{"storage"};
    EXPECT_EQ(diff_config(loaded(a), loaded(b)).restart_needed, expected);
    // The reverse comparison must agree, so equality of dirs is symmetric.
    EXPECT_EQ(diff_config(loaded(b), loaded(a)).restart_needed, expected);
  }
}

}  // namespace
}  // namespace framlet
