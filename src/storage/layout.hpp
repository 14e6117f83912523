#pragma once
// The on-disk layout of recordings: {dir}/{camera}/{id}.{ext} for finished
// recordings, {dir}/{camera}/.partial/{id}.{ext} for captures in progress, and
// the rules that keep ids and stored file names inside a camera directory.
// RecordingFiles is the one place that spells out every file of a recording,
// from its capture in the work area to its sidecar; the capture carries it to
// its finalisation, which takes the names a sidecar records from it, so no
// other module forms these names again.
#include <filesystem>
#include <string>
#include <string_view>

namespace framlet {

// The work area of a camera's unfinished captures, inside its directory.
inline constexpr std::string_view kPartialDirName = ".partial";

// Extensions of the files that make up a recording.
inline constexpr std::string_view kMp4Extension = "mp4";       // finished video
inline constexpr std::string_view kMkvExtension = "mkv";       // capture, or the video when the remux failed
inline constexpr std::string_view kJpgExtension = "jpg";       // thumbnail
inline constexpr std::string_view kDeletedExtension = "deleted";  // a deleted recording's sidecar, moved aside
inline constexpr std::string_view kJsonExtension = "json";     // sidecar
inline constexpr std::string_view kJsonTmpExtension = "json.tmp";  // sidecar during its write
inline constexpr std::string_view kMp4TmpExtension = "mp4.tmp";    // remux output before its rename
inline constexpr std::string_view kMkvTmpExtension = "mkv.tmp";    // kept capture before its rename

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", beginning with a
// letter or digit and never containing "..".
bool is_valid_recording_id(std::string_view id);

// True for a `file` or `thumbnail` value read back from a sidecar when it passes
// the file-name rule (not empty, not beginning with ".", never containing "..",
// and only ASCII letters, digits, ".", "_" and "-": a name that cannot leave its
// directory), or when it is exactly the name this system forms from the
// sidecar's valid id with the extension of a video or a thumbnail. The second
// case keeps the recordings of ids that end in "." (id "a." has the video
// "a..mp4", which the file-name rule alone refuses) across a restart; such a
// name is still one component without "/" that is neither "." nor "..".
bool is_stored_file_name(std::string_view name, std::string_view recording_id);

// {root}/{camera}; the root may or may not end in "/".
std::filesystem::path camera_dir(const std::filesystem::path& root, std::string_view camera);

// {camera_dir}/.partial
std::filesystem::path partial_dir(const std::filesystem::path& camera_dir);

// Every file of one recording of one camera. Pure path arithmetic from
// (root, camera, id): nothing is checked or created.
struct RecordingFiles {
  std::string camera{};
  std::string recording_id{};
  std::filesystem::path dir{};           // {root}/{camera}
  std::filesystem::path capture{};       // {dir}/.partial/{id}.mkv, written by FFmpeg
  std::filesystem::path pending{};       // {dir}/.partial/{id}.json, the Pending sidecar
  std::filesystem::path mp4{};           // {dir}/{id}.mp4, the remuxed video
  std::filesystem::path mp4_temp{};      // {dir}/{id}.mp4.tmp, the remux's output
  std::filesystem::path mkv{};           // {dir}/{id}.mkv, the capture kept when the remux failed
  std::filesystem::path mkv_temp{};      // {dir}/{id}.mkv.tmp, its link (or copy) before the rename
  std::filesystem::path thumbnail{};     // {dir}/{id}.jpg
  std::filesystem::path sidecar{};       // {dir}/{id}.json, the Recording sidecar
  std::filesystem::path deleted{};       // {dir}/.partial/{id}.deleted, the sidecar of a delete not yet done
  bool operator==(const RecordingFiles&) const = default;
};

// The files of recording `recording_id` of `camera` under `root`.
RecordingFiles recording_files(const std::filesystem::path& root, std::string_view camera,
                               std::string_view recording_id);

// The temporary name of a sidecar during its write: the final path with its
// extension replaced by "json.tmp" ("a.b.json" gives "a.b.json.tmp").
std::filesystem::path sidecar_temp_path(const std::filesystem::path& final_path);

}  // namespace framlet
