/*
 * Checks read_config_file, which maps one parsed YAML document onto ConfigFile. Missing or empty
 * sections keep their defaults. The first problem in document order comes back as one message,
 * prefixed with the dotted path to the bad value and usually followed by its line and column. The
 * read helper runs yaml::Reader over the text, takes only the first document and flattens both
 * reader and config errors to strings, while error_of reduces each result to just a message.
 * Values in the mqtt section appear as <hidden> in errors.
 */
#include "config/read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "yaml/reader.hpp"

namespace framlet {
namespace {

// Reader failures get a "yaml: " prefix so they can't be mistaken for config errors. A text with
// no document at all fails with "no document" instead of giving defaults. next_document is called
// once, so only the first document is ever read.
std::expected<ConfigFile, std::string> read(std::string_view text) {
  yaml::Reader reader(text);
  auto doc = reader.next_document();
  if (!doc) return std::unexpected("yaml: " + doc.error().message());
  if (!*doc) return std::unexpected(std::string("no document"));
  auto config = read_config_file(***doc);
  if (!config) return std::unexpected(config.error().message());
  return std::move(*config);
}

// Success maps to a fixed sentence that no expected error equals, so a text that wrongly reads
// shows up as a plain mismatch.
std::string error_of(std::string_view text) {
  auto r = read(text);
  return r ? "read without error" : r.error();
}

// A null or empty section keeps every default. "mqtt:" with nothing after it is accepted, while
// "mqtt: ~" and "mqtt: null" are type errors, as ErrorMessages shows, so an empty plain value and
// an explicit null are told apart.
TEST(ConfigRead, DocumentsWithoutValuesGiveTheDefaults) {
  for (std::string_view text : {"---\n", "{}", "mqtt:\n", "mqtt: {}\n", "storage:\nretention: {}\nreload:\n"}) {
    SCOPED_TRACE(text);
    auto r = read(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, default_config());
  }
  // The default list holds exactly one camera. Its fields are pinned here so the other tests can
  // compare against default_camera().
  const ConfigFile d = default_config();
  ASSERT_EQ(d.cameras.size(), 1u);
  const CameraConfig& c = d.cameras[0];
  EXPECT_EQ(c.id, "main");
  EXPECT_EQ(c.source, Source::V4l2);
  EXPECT_EQ(c.device, "/dev/video0");
  EXPECT_EQ(c.width, 640u);
  EXPECT_EQ(c.height, 480u);
  EXPECT_EQ(c.fps, 15u);
  EXPECT_EQ(c.preset, "veryfast");
  EXPECT_EQ(c.crf, 28);
  EXPECT_EQ(c.threads, 2);
  EXPECT_EQ(c, default_camera());
}

// Sets each key once. The expected struct is built by hand, so a key read into the wrong field
// shows up as a mismatch.
TEST(ConfigRead, ReadsEveryKey) {
  const char* text = R"(mqtt:
  broker: "mqtt://broker:1884"
  client_id: cab-7
  username: rec
  password: 's3cret'
storage:
  dir: /srv/rec
  thumbnails: false
retention:
  max_age_days: 3
  max_total_mb: 0x100
  min_free_mb: +500
  stop_below_free_mb: 0o20
  sweep_interval_s: 60
  min_keep_minutes: 18446744073709551615
recording:
  max_duration_s: 120
  stop_timeout_s: 5
  startup_grace_ms: 0
  finalize_timeout_s: 30
  stall_timeout_s: 12
ffmpeg:
  ffmpeg: /opt/ff/ffmpeg
  ffprobe: ~
cameras:
  - id: front
    source: test
    device: ""
    input_format: mjpeg
    width: 1280
    height: 720
    fps: 30
    preset: fast
    crf: 255
    threads: 4
  -
logging:
  level: debug
reload:
  enabled: False
  watch_interval_ms: 500
)";
  auto r = read(text);
  ASSERT_TRUE(r) << r.error();
  ConfigFile want;
  want.mqtt = {"mqtt://broker:1884", "cab-7", "rec", "s3cret"};
  want.storage = {"/srv/rec", false};
  // Integers may be written in other bases or with a sign: 0x100 gives 256, +500 gives 500 and
  // 0o20 gives 16. The last value is the largest u64 and is read without overflow.
  want.retention = {3, 256, 500, 16, 60, UINT64_MAX};
  want.recording = {120, 5, 0, 30, 12};
  // ffprobe: ~ is kept as the literal text "~" rather than read as null, unlike the optional
  // username, where ~ means absent.
  want.ffmpeg = {"/opt/ff/ffmpeg", "~"};
  CameraConfig front;
  front.id = "front";
  front.source = Source::Test;
  front.device = "";
  front.input_format = "mjpeg";
  front.width = 1280;
  front.height = 720;
  front.fps = 30;
  front.preset = "fast";
  front.crf = 255;
  front.threads = 4;
  // The bare "-" entry in the list becomes a whole default camera. The first camera keeps its
  // given crf of 255, the largest u8.
  want.cameras = {front, default_camera()};
  want.logging.level = "debug";
  want.reload = {false, 500};
  EXPECT_EQ(*r, want);
}

// Each case reads a small document and checks one part of the result.
TEST(ConfigRead, ValuesByTheirType) {
  struct Case {
    std::string_view text;
    // check receives the whole result and returns whether the one part it looks at came out as
    // expected; auto& lets each lambda take the ConfigFile.
    std::function<bool(const ConfigFile&)> check;
  };
  // Plain text fields keep 123, true and null as written text, and an empty value gives an empty
  // string. The optional username is absent for ~, an empty value, null, Null and NULL, but a
  // quoted '~' or the mixed-case nUll is text. Path fields keep ~ as is. An empty or null camera
  // list reads as empty, and repeated ids pass, so those checks belong to later validation. source
  // accepts plain, quoted and tag forms, and a tag may carry an empty or null value.
  const Case cases[] = {
      {"mqtt:\n  broker: b\n", [](auto& c) { return c.mqtt.broker == "b" && c.mqtt.client_id == "framlet"; }},
      {"mqtt:\n  client_id:\n", [](auto& c) { return c.mqtt.client_id.empty(); }},
      {"mqtt:\n  client_id: 123\n", [](auto& c) { return c.mqtt.client_id == "123"; }},
      {"mqtt:\n  client_id: true\n", [](auto& c) { return c.mqtt.client_id == "true"; }},
      {"mqtt:\n  client_id: null\n", [](auto& c) { return c.mqtt.client_id == "null"; }},
      {"mqtt:\n  username: ~\n", [](auto& c) { return !c.mqtt.username; }},
      {"mqtt:\n  username:\n", [](auto& c) { return !c.mqtt.username; }},
      {"mqtt:\n  username: Null\n", [](auto& c) { return !c.mqtt.username; }},
      {"mqtt:\n  username: NULL\n", [](auto& c) { return !c.mqtt.username; }},
      {"mqtt:\n  username: ''\n", [](auto& c) { return c.mqtt.username == ""; }},
      {"mqtt:\n  username: '~'\n", [](auto& c) { return c.mqtt.username == "~"; }},
      {"mqtt:\n  username: nUll\n", [](auto& c) { return c.mqtt.username == "nUll"; }},
      {"mqtt:\n  password: 0x10\n", [](auto& c) { return c.mqtt.password == "0x10"; }},
      {"ffmpeg:\n  ffmpeg: ~\n", [](auto& c) { return c.ffmpeg.ffmpeg == "~"; }},
      {"storage:\n  dir: ~/rec\n", [](auto& c) { return c.storage.dir == "~/rec"; }},
      {"storage:\n  thumbnails: TRUE\n", [](auto& c) { return c.storage.thumbnails; }},
      {"retention:\n  max_age_days: -0\n", [](auto& c) { return c.retention.max_age_days == 0; }},
      {"retention:\n  max_age_days: 4294967295\n", [](auto& c) { return c.retention.max_age_days == UINT32_MAX; }},
      {"cameras:\n", [](auto& c) { return c.cameras.empty(); }},
      {"cameras: []\n", [](auto& c) { return c.cameras.empty(); }},
      {"cameras:\n  -\n  -\n",
       [](auto& c) { return c.cameras.size() == 2 && c.cameras[0] == default_camera() && c.cameras[1] == default_camera(); }},
      {"cameras:\n  - id: a\n  - {}\n",
       [](auto& c) { return c.cameras.size() == 2 && c.cameras[0].id == "a" && c.cameras[0].fps == 15 && c.cameras[1].id == "main"; }},
      {"cameras: [{id: x}, {id: x}]\n", [](auto& c) { return c.cameras.size() == 2 && c.cameras[1].id == "x"; }},
      {"cameras:\n  - source: test\n", [](auto& c) { return c.cameras[0].source == Source::Test; }},
      {"cameras:\n  - source: \"test\"\n", [](auto& c) { return c.cameras[0].source == Source::Test; }},
      {"cameras:\n  - source: !test\n", [](auto& c) { return c.cameras[0].source == Source::Test; }},
      {"cameras:\n  - source: !test ~\n", [](auto& c) { return c.cameras[0].source == Source::Test; }},
      {"cameras:\n  - source: !v4l2 null\n", [](auto& c) { return c.cameras[0].source == Source::V4l2; }},
      {"cameras:\n  - source: 'v4l2'\n", [](auto& c) { return c.cameras[0].source == Source::V4l2; }},
      {"cameras:\n  - input_format: ''\n", [](auto& c) { return c.cameras[0].input_format == ""; }},
      {"\"mqtt\":\n  'client_id': q\n", [](auto& c) { return c.mqtt.client_id == "q"; }},
  };
  // ASSERT ends the whole test at the first text that fails to read, so the later cases in the
  // table don't run in that event.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(c.check(*r));
  }
}

// The anchor in ffmpeg feeds another field in the same section, and the anchored camera map is
// copied whole, fps included. The error in the second read names the path where the alias is used,
// recording.max_duration_s, rather than the anchored field.
TEST(ConfigRead, AliasesStandForTheirAnchoredNode) {
  auto r = read("ffmpeg:\n  ffmpeg: &p /usr/bin/ff\n  ffprobe: *p\ncameras:\n  - &cam {id: a, fps: 5}\n  - *cam\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ffmpeg.ffprobe, "/usr/bin/ff");
  ASSERT_EQ(r->cameras.size(), 2u);
  EXPECT_EQ(r->cameras[1].fps, 5u);
  // An error inside an alias points at the anchored node.
  EXPECT_EQ(error_of("ffmpeg:\n  ffmpeg: &v -3\nrecording:\n  max_duration_s: *v\n"),
            "recording.max_duration_s: invalid type: integer `-3`, expected u64 at line 2 column 11");
}

TEST(ConfigRead, ErrorMessages) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Errors read "<path>: <problem> at line L column C"; root problems carry no path, and some
  // carry no position. An out-of-range positive integer is an invalid value, while a negative one,
  // or one too large for u64, is an invalid type. Numbers are quoted in decimal, so 0x100 shows as
  // 256 and 1e3 as 1000.0. Column 10 in the crf cases follows from "  - crf: " filling nine
  // columns, and an empty value points one column earlier, at the line end. Duplicate keys point
  // at the start of their map, not at the repeat.
  const Case cases[] = {
      // Examples of whole messages.
      {"mqtt:\n  client_id: c\nstorage:\n  dir: /tmp/x\nretention:\n  max_age_days: 3\nrecording:\n"
       "  max_duration_s: 60\n# cameras follow\ncameras:\n  - id: a\n    width: 640\n    height: 480\n    fpss: 5\n",
       "cameras[0]: unknown field `fpss`, expected one of `id`, `source`, `device`, `input_format`, `width`, "
       "`height`, `fps`, `preset`, `crf`, `threads` at line 14 column 5"},
      {"mqtt:\n  broker: a\n  broker: a\n", "mqtt: duplicate field `broker` at line 2 column 3"},
      {"mqtt: ~\n", "mqtt: invalid type: unit value, expected struct MqttConfig at line 1 column 7"},
      {"cameras:\n  - id: a\n\n\n\n    source: Test\n",
       "cameras[0].source: unknown variant `Test`, expected `v4l2` or `test` at line 6 column 13"},
      {"mqt: {}\n",
       "unknown field `mqt`, expected one of `mqtt`, `storage`, `retention`, `recording`, `ffmpeg`, `cameras`, "
       "`logging`, `reload`"},
      // Records given something else.
      {"mqtt: null\n", "mqtt: invalid type: unit value, expected struct MqttConfig at line 1 column 7"},
      {"mqtt: ''\n", "mqtt: invalid type: string \"<hidden>\", expected struct MqttConfig at line 1 column 7"},
      {"mqtt: 5\n", "mqtt: invalid type: integer `<hidden>`, expected struct MqttConfig at line 1 column 7"},
      {"storage: [a]\n", "storage: invalid type: sequence, expected struct StorageConfig at line 1 column 10"},
      {"retention: word\n", "retention: invalid type: string \"word\", expected struct RetentionConfig at line 1 column 12"},
      {"recording: 1.5\n", "recording: invalid type: floating point `1.5`, expected struct RecordingConfig at line 1 column 12"},
      {"ffmpeg: false\n", "ffmpeg: invalid type: boolean `false`, expected struct FfmpegConfig at line 1 column 9"},
      {"logging: ~\n", "logging: invalid type: unit value, expected struct LoggingConfig at line 1 column 10"},
      {"reload: []\n", "reload: invalid type: sequence, expected struct ReloadConfig at line 1 column 9"},
      {"cameras:\n  - ~\n", "cameras[0]: invalid type: unit value, expected struct CameraConfig at line 2 column 5"},
      {"cameras:\n  - ''\n", "cameras[0]: invalid type: string \"\", expected struct CameraConfig at line 2 column 5"},
      {"hello\n", "invalid type: string \"hello\", expected struct ConfigFile"},
      {"--- 5\n", "invalid type: integer `5`, expected struct ConfigFile at line 1 column 5"},
      {"~\n", "invalid type: unit value, expected struct ConfigFile"},
      {"- a\n", "invalid type: sequence, expected struct ConfigFile"},
      // The camera list.
      {"cameras: ~\n", "cameras: invalid type: unit value, expected a sequence at line 1 column 10"},
      {"cameras: {id: a}\n", "cameras: invalid type: map, expected a sequence at line 1 column 10"},
      {"cameras: main\n", "cameras: invalid type: string \"main\", expected a sequence at line 1 column 10"},
      // Keys.
      {"mqtt: {}\nmqtt: {}\n", "duplicate field `mqtt`"},
      {"reload:\n  enabled: true\n  enabled: true\n", "reload: duplicate field `enabled` at line 2 column 3"},
      {"mqtt: {broker: a, broker: b}\n", "mqtt: duplicate field `broker` at line 1 column 7"},
      {"MQTT: {}\n", "unknown field `MQTT`, expected one of `mqtt`, `storage`, `retention`, `recording`, `ffmpeg`, "
                     "`cameras`, `logging`, `reload`"},
      {"cameras:\n  - Fps: 5\n", "cameras[0]: unknown field `Fps`, expected one of `id`, `source`, `device`, "
                                 "`input_format`, `width`, `height`, `fps`, `preset`, `crf`, `threads` at line 2 column 5"},
      {"cameras:\n  - <<: {id: a}\n", "cameras[0]: unknown field `<<`, expected one of `id`, `source`, `device`, "
                                      "`input_format`, `width`, `height`, `fps`, `preset`, `crf`, `threads` at line 2 column 5"},
      {"logging:\n  lvl: x\n", "logging: unknown field `lvl`, expected `level` at line 2 column 3"},
      {"storage:\n  d: x\n", "storage: unknown field `d`, expected `dir` or `thumbnails` at line 2 column 3"},
      {"ffmpeg:\n  ffplay: x\n", "ffmpeg: unknown field `ffplay`, expected `ffmpeg` or `ffprobe` at line 2 column 3"},
      {"reload:\n  on: x\n", "reload: unknown field `on`, expected `enabled` or `watch_interval_ms` at line 2 column 3"},
      {"mqtt:\n  host: x\n", "mqtt: unknown field `<hidden>`, expected one of `broker`, `client_id`, `username`, "
                             "`password` at line 2 column 3"},
      {"retention:\n  max_age: 1\n", "retention: unknown field `max_age`, expected one of `max_age_days`, "
                                     "`max_total_mb`, `min_free_mb`, `stop_below_free_mb`, `sweep_interval_s`, "
                                     "`min_keep_minutes` at line 2 column 3"},
      {"recording:\n  max: 1\n", "recording: unknown field `max`, expected one of `max_duration_s`, `stop_timeout_s`, "
                                 "`startup_grace_ms`, `finalize_timeout_s`, `stall_timeout_s` at line 2 column 3"},
      {"? [a]\n: x\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      {"mqtt:\n  ? {a: 1}\n  : x\n", "mqtt: invalid type: map, expected field identifier at line 2 column 5"},
      {"mqtt:\n  client_id: [x]\n  bogus: 1\n",
       "mqtt.client_id: invalid type: sequence, expected a string at line 2 column 14"},
      // Texts.
      {"storage:\n  dir: {a: b}\n", "storage.dir: invalid type: map, expected path string at line 2 column 8"},
      {"mqtt:\n  username: [a]\n", "mqtt.username: invalid type: sequence, expected a string at line 2 column 13"},
      {"logging:\n  level: {x: 1}\n", "logging.level: invalid type: map, expected a string at line 2 column 10"},
      // Integers.
      {"cameras:\n  - crf: 300\n", "cameras[0].crf: invalid value: integer `300`, expected u8 at line 2 column 10"},
      {"cameras:\n  - crf: 0x100\n", "cameras[0].crf: invalid value: integer `256`, expected u8 at line 2 column 10"},
      {"cameras:\n  - crf: -1\n", "cameras[0].crf: invalid type: integer `-1`, expected u8 at line 2 column 10"},
      {"cameras:\n  - crf: \"28\"\n", "cameras[0].crf: invalid type: string \"28\", expected u8 at line 2 column 10"},
      {"cameras:\n  - crf: 28.5\n", "cameras[0].crf: invalid type: floating point `28.5`, expected u8 at line 2 column 10"},
      {"cameras:\n  - crf: 1e3\n", "cameras[0].crf: invalid type: floating point `1000.0`, expected u8 at line 2 column 10"},
      {"cameras:\n  - crf:\n", "cameras[0].crf: invalid type: unit value, expected u8 at line 2 column 9"},
      {"cameras:\n  - crf: null\n", "cameras[0].crf: invalid type: unit value, expected u8 at line 2 column 10"},
      {"cameras:\n  - crf: high\n", "cameras[0].crf: invalid type: string \"high\", expected u8 at line 2 column 10"},
      {"cameras:\n  - crf: 1_000\n", "cameras[0].crf: invalid type: string \"1_000\", expected u8 at line 2 column 10"},
      {"cameras:\n  - crf: [1]\n", "cameras[0].crf: invalid type: sequence, expected u8 at line 2 column 10"},
      {"cameras:\n  - crf: !!str 5\n", "cameras[0].crf: invalid type: string \"5\", expected u8 at line 2 column 10"},
      {"cameras:\n  - threads: true\n", "cameras[0].threads: invalid type: boolean `true`, expected u8 at line 2 column 14"},
      {"cameras:\n  - width: 4294967296\n",
       "cameras[0].width: invalid value: integer `4294967296`, expected u32 at line 2 column 12"},
      {"retention:\n  max_total_mb: 18446744073709551616\n",
       "retention.max_total_mb: invalid type: integer `18446744073709551616`, expected u64 at line 2 column 17"},
      {"retention:\n  max_age_days: 99999999999999999999999\n",
       "retention.max_age_days: invalid type: integer `99999999999999999999999`, expected u32 at line 2 column 17"},
      {"reload:\n  watch_interval_ms: '500'\n",
       "reload.watch_interval_ms: invalid type: string \"500\", expected u64 at line 2 column 22"},
      // Booleans.
      {"storage:\n  thumbnails: yes\n", "storage.thumbnails: invalid type: string \"yes\", expected a boolean at line 2 column 15"},
      {"storage:\n  thumbnails: 'true'\n", "storage.thumbnails: invalid type: string \"true\", expected a boolean at line 2 column 15"},
      {"reload:\n  enabled: 1\n", "reload.enabled: invalid type: integer `1`, expected a boolean at line 2 column 12"},
      {"reload:\n  enabled:\n", "reload.enabled: invalid type: unit value, expected a boolean at line 2 column 11"},
      // Source.
      {"cameras:\n  - source: TEST\n", "cameras[0].source: unknown variant `TEST`, expected `v4l2` or `test` at line 2 column 13"},
      {"cameras:\n  - source:\n", "cameras[0].source: unknown variant ``, expected `v4l2` or `test` at line 2 column 12"},
      {"cameras:\n  - source: ~\n", "cameras[0].source: unknown variant `~`, expected `v4l2` or `test` at line 2 column 13"},
      {"cameras:\n  - source: !bogus\n", "cameras[0].source: unknown variant `bogus`, expected `v4l2` or `test` at line 2 column 13"},
      {"cameras:\n  - source: ! test\n", "cameras[0].source: unknown variant `!`, expected `v4l2` or `test` at line 2 column 13"},
      {"cameras:\n  - source: !!test\n",
       "cameras[0].source: unknown variant `tag:yaml.org,2002:test`, expected `v4l2` or `test` at line 2 column 13"},
      {"cameras:\n  - source: !test x\n", "cameras[0].source: invalid type: string \"x\", expected unit at line 2 column 13"},
      {"cameras:\n  - source: !test {}\n", "cameras[0].source: invalid type: map, expected unit at line 2 column 13"},
      {"cameras:\n  - source: {test: 1}\n",
       "cameras[0].source: invalid type: map, expected a YAML tag starting with '!' at line 2 column 13"},
      {"cameras:\n  - source: [test]\n",
       "cameras[0].source: invalid type: sequence, expected a YAML tag starting with '!' at line 2 column 13"},
      // Found texts escape what they quote.
      {"cameras:\n  - fps: \"a\\\"b\\\\c\\td\"\n",
       "cameras[0].fps: invalid type: string \"a\\\"b\\\\c\\td\", expected u32 at line 2 column 10"},
      // The first problem in document order wins.
      {"cameras:\n  - crf: 300\n    bogus: 1\n", "cameras[0].crf: invalid value: integer `300`, expected u8 at line 2 column 10"},
      {"cameras:\n  - id: a\n  - id: [b]\n  - crf: 300\n", "cameras[1].id: invalid type: sequence, expected a string at line 3 column 9"},
  };
  // Unknown-field lists read "expected `a`" for one name, "`a` or `b`" for two and "one of" beyond
  // that. A tag on source is taken as the variant name: "! test" reads as the variant "!", and
  // "!!test" expands to its full tag name. A tagged variant must carry no value, so !test x fails
  // with "expected unit".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.error);
  }
  // A bad value in the second camera, twenty lines down.
  std::string doc = "cameras:\n  - id: a\n    crf: 20\n";
  while (std::count(doc.begin(), doc.end(), '\n') < 17) doc += "\n";
  doc += "  - id: b\n    width: 640\n    crf: 300\n";
  EXPECT_EQ(error_of(doc), "cameras[1].crf: invalid value: integer `300`, expected u8 at line 20 column 10");
}

// The mqtt section may hold the broker's password, also where a slip of the
// pen makes it the value of something else: no error about it shows what it
// holds, and the message still says where and what was expected. Elsewhere the
// value is quoted as before.
TEST(ConfigRead, ErrorsInTheMqttSectionHideItsValues) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The cases cover a password line missing its colon, which turns the section into a bare string
  // or an odd key. They also cover plain and numeric scalars given as the whole section, and
  // unknown keys. Each shows only the kind of value and <hidden>. Type errors on fields inside the
  // section, such as mqtt.password given a list, name the kind alone and quote nothing.
  const Case cases[] = {
      {"mqtt:\n  password S3cret\n",
       "mqtt: invalid type: string \"<hidden>\", expected struct MqttConfig at line 2 column 3"},
      {"mqtt: S3cret\n", "mqtt: invalid type: string \"<hidden>\", expected struct MqttConfig at line 1 column 7"},
      {"mqtt: \"S3cret\\n\"\n",
       "mqtt: invalid type: string \"<hidden>\", expected struct MqttConfig at line 1 column 7"},
      {"mqtt: 735S3cret\n", "mqtt: invalid type: string \"<hidden>\", expected struct MqttConfig at line 1 column 7"},
      {"mqtt: 7350001\n", "mqtt: invalid type: integer `<hidden>`, expected struct MqttConfig at line 1 column 7"},
      {"mqtt: 7350.001\n",
       "mqtt: invalid type: floating point `<hidden>`, expected struct MqttConfig at line 1 column 7"},
      {"mqtt: true\n", "mqtt: invalid type: boolean `<hidden>`, expected struct MqttConfig at line 1 column 7"},
      {"mqtt:\n  S3cret: x\n",
       "mqtt: unknown field `<hidden>`, expected one of `broker`, `client_id`, `username`, `password` at line 2 "
       "column 3"},
      {"mqtt: {password S3cret}\n",
       "mqtt: unknown field `<hidden>`, expected one of `broker`, `client_id`, `username`, `password` at line 1 "
       "column 8"},
      {"mqtt:\n  password: [S3cret]\n",
       "mqtt.password: invalid type: sequence, expected a string at line 2 column 13"},
      {"mqtt:\n  username: {S3cret: 1}\n", "mqtt.username: invalid type: map, expected a string at line 2 column 13"},
  };
  for (const Case& c : cases) {
    const std::string error = error_of(c.text);
    EXPECT_EQ(error, c.error) << c.text;
    // Both checks scan the actual message, not just the expected one, for the sample password text
    // and for its leading digits, which the numeric cases would expose.
    EXPECT_EQ(error.find("S3cret"), std::string::npos) << error;
    EXPECT_EQ(error.find("735"), std::string::npos) << error;
  }
  // Outside the mqtt section the value is quoted.
  EXPECT_EQ(error_of("storage: S3cret\n"),
            "storage: invalid type: string \"S3cret\", expected struct StorageConfig at line 1 column 10");
  // A root key that only begins with mqtt lies outside the section, so its name is quoted in full.
  EXPECT_EQ(error_of("mqtt: {}\nmqtt_: S3cret\n"),
            "unknown field `mqtt_`, expected one of `mqtt`, `storage`, `retention`, `recording`, `ffmpeg`, "
            "`cameras`, `logging`, `reload` at line 2 column 1");
}

}  // namespace
}  // namespace framlet
