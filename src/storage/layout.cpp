/*
 * Checks recording ids and stored file names byte by byte against one ASCII alphabet, and forms
 * every path of a recording by pure path arithmetic. recording_files joins a directory with the
 * id, a dot and an extension through one helper, and is_stored_file_name compares against names
 * made by that same helper, so a name that is checked and a name that is formed always agree.
 * Nothing here touches the file system.
 */
#include "storage/layout.hpp"

namespace framlet {

namespace {
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_name_byte(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }
bool all_name_bytes(std::string_view s) {
  for (char c : s) {
    if (!is_name_byte(c)) return false;
  }
  return true;
}
// The file-name rule of is_stored_file_name.
bool is_safe_file_name(std::string_view name) {
  // Refusing a leading "." also refuses "." and "..". The ".." test refuses "a..mp4" even though
  // "a." is a valid id, which is why is_stored_file_name has its second case.
  return !name.empty() && name.front() != '.' && name.find("..") == std::string_view::npos && all_name_bytes(name);
}
// The id, a dot and the extension: "a.b" and "mp4" give "a.b.mp4".
std::string recording_file_name(std::string_view id, std::string_view extension) {
  std::string name;
  name.reserve(id.size() + 1 + extension.size());
  name.append(id).append(".").append(extension);
  return name;
}
}  // namespace

bool is_valid_recording_id(std::string_view id) {
  // The first byte must be a letter or digit, so an id never begins with "." or "-". A single
  // trailing dot passes: "a." is valid, "a..b" is not.
  return !id.empty() && id.size() <= 128 && is_ascii_alnum(id.front()) && all_name_bytes(id) &&
         id.find("..") == std::string_view::npos;
}

bool is_stored_file_name(std::string_view name, std::string_view recording_id) {
  // Checked first because it needs no id. The exact-name case below is reached only for names this
  // rule refuses.
  if (is_safe_file_name(name)) return true;
  if (!is_valid_recording_id(recording_id)) return false;
  // Only video and thumbnail extensions count here. For id "a.", name "a..mp4" equals
  // recording_file_name("a.", "mp4") and is accepted, while "a..json" is refused.
  for (std::string_view ext : {kMp4Extension, kMkvExtension, kJpgExtension}) {
    if (name == recording_file_name(recording_id, ext)) return true;
  }
  return false;
}

std::filesystem::path camera_dir(const std::filesystem::path& root, std::string_view camera) { return root / camera; }

std::filesystem::path partial_dir(const std::filesystem::path& camera_dir) { return camera_dir / kPartialDirName; }

RecordingFiles recording_files(const std::filesystem::path& root, std::string_view camera,
                               std::string_view recording_id) {
  RecordingFiles files;
  files.camera = std::string(camera);
  files.recording_id = std::string(recording_id);
  files.dir = camera_dir(root, camera);
  const std::filesystem::path work = partial_dir(files.dir);
  // Every file name of the recording goes through this one helper, so all paths share the
  // "{id}.{ext}" form.
  const auto in = [&](const std::filesystem::path& dir, std::string_view extension) {
    return dir / recording_file_name(recording_id, extension);
  };
  files.capture = in(work, kMkvExtension);
  files.pending = in(work, kJsonExtension);
  files.deleted = in(work, kDeletedExtension);
  files.mp4 = in(files.dir, kMp4Extension);
  files.mp4_temp = in(files.dir, kMp4TmpExtension);
  files.mkv = in(files.dir, kMkvExtension);
  files.mkv_temp = in(files.dir, kMkvTmpExtension);
  files.thumbnail = in(files.dir, kJpgExtension);
  files.sidecar = in(files.dir, kJsonExtension);
  return files;
}

std::filesystem::path sidecar_temp_path(const std::filesystem::path& final_path) {
  std::filesystem::path temp = final_path;
  // replace_extension swaps only what follows the last dot and supplies the dot itself: "a.b.json"
  // has the stem "a.b", which gives "a.b.json.tmp".
  temp.replace_extension(kJsonTmpExtension);
  return temp;
}

}  // namespace framlet
