/*
 * Turns Recording and Pending records into sidecar JSON text and back, and writes sidecars
 * durably. A record is parsed from an object keyed by field name or from an array in field order.
 * Each field is read through FieldReader, which goes on after a problem so the whole record can be
 * built, and only the first problem is reported at the end. A write creates a "json.tmp" anew in
 * an opened directory, writes it fully, flushes and closes it, renames it over the final name and
 * then flushes the directory. The path overloads first open the parent directory and then take the
 * same route.
 */
#include "storage/sidecar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include <array>
#include <span>
#include <utility>

#include "json/describe.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "storage/files.hpp"
#include "storage/layout.hpp"
#include "sys/dir.hpp"
#include "sys/unique_fd.hpp"
#include "text/text.hpp"

namespace framlet {

namespace {

// The keys of each record in field order; "path" is not read.
constexpr std::array<std::string_view, 11> kRecordingFields = {
    "recording_id", "camera", "session_id", "metadata", "started_at_ms", "ended_at_ms",
    "duration_ms",  "file",   "thumbnail",  "bytes",    "end_reason",
};
// These equal the first five entries of kRecordingFields, so indices 0 to 4 in read_head mean the
// same key for both records.
constexpr std::array<std::string_view, 5> kPendingFields = {
    "recording_id", "camera", "session_id", "metadata", "started_at_ms",
};

// Reads the fields of one record from its object or array form; the first
// problem met is kept, a wrong value taking precedence over a missing key.
class FieldReader {
 public:
  FieldReader(const nlohmann::json& value, std::span<const std::string_view> names) : value_(value), names_(names) {}

  // A missing or wrong required field yields an empty string so the build can finish.
  // parse_sidecar then discards the record because error() is set.
  std::string text(std::size_t i) { return required(i, json_to_string).value_or(std::string()); }

  std::uint64_t u64(std::size_t i) { return required(i, json_to_u64).value_or(0); }

  // An absent key and JSON null both give nothing; a present value of another type is recorded as
  // a wrong value.
  std::optional<std::string> optional_text(std::size_t i) {
    const nlohmann::json* v = find(i);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return keep(json_to_string(*v));
  }

  std::optional<nlohmann::json> optional_value(std::size_t i) {
    const nlohmann::json* v = find(i);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return *v;
  }

  // Only a string that identify_end_reason accepts counts. Stopped is a filler that survives only
  // in a record already rejected.
  EndReason end_reason(std::size_t i) {
    return required(i, [](const nlohmann::json& v) -> std::expected<EndReason, std::string> {
             if (!v.is_string()) return std::unexpected(invalid_type(v, "enum EndReason"));
             auto reason = identify_end_reason(v.get_ref<const std::string&>());
             if (!reason) return std::unexpected(reason.error().message());
             return *reason;
           })
        .value_or(EndReason::Stopped);
  }

  // A wrong value wins whatever the order: a missing "camera" met before a wrong "bytes" still
  // reports the "bytes" message.
  std::optional<std::string> error() const { return wrong_ ? wrong_ : missing_; }

 private:
  const nlohmann::json& value_;
  std::span<const std::string_view> names_;
  std::optional<std::string> wrong_;
  std::optional<std::string> missing_;

  const nlohmann::json* find(std::size_t i) const {
    // parse_sidecar has already checked that the array holds exactly N elements, so every index i
    // below N exists.
    if (value_.is_array()) return &value_[i];
    const auto it = value_.find(names_[i]);
    return it == value_.end() ? nullptr : &*it;
  }

  template <class T, class E>
  std::optional<T> keep(std::expected<T, E> r) {
    if (r) return std::move(*r);
    if (!wrong_) wrong_ = text_of(std::move(r.error()));
    return std::nullopt;
  }
  // These overloads let keep take both plain-string errors (from the end_reason lambda) and
  // JsonValueError.
  static std::string text_of(std::string e) { return e; }
  static std::string text_of(const JsonValueError& e) { return e.message(); }

  template <class Read>
  auto required(std::size_t i, Read read) -> std::optional<typename decltype(read(value_))::value_type> {
    const nlohmann::json* v = find(i);
    if (v == nullptr) {
      if (!missing_) missing_ = fmt::format("missing field `{}`", names_[i]);
      return std::nullopt;
    }
    return keep(read(*v));
  }
};

template <class Record, std::size_t N, class Build>
std::expected<Record, SidecarParseError> parse_sidecar(std::string_view bytes,
                                                      const std::array<std::string_view, N>& fields,
                                                      std::string_view struct_name, Build build) {
  auto value = parse_json(bytes, DuplicateKeys::reject(fields));
  if (!value) return std::unexpected(SidecarParseError(value.error().message()));
  if (value->is_array()) {
    // A Pending array of 4 elements gives "invalid length 4, expected struct Pending with 5
    // elements".
    if (value->size() != N) {
      return std::unexpected(SidecarParseError(
          fmt::format("invalid length {}, expected {} with {} elements", value->size(), struct_name, N)));
    }
  } else if (!value->is_object()) {
    // A top-level number, string, boolean or null is refused before any field is read.
    return std::unexpected(SidecarParseError(invalid_type(*value, struct_name)));
  }
  FieldReader reader(*value, fields);
  // build always reads every field; the record is thrown away afterwards if any read failed.
  Record record = build(reader);
  if (auto e = reader.error()) return std::unexpected(SidecarParseError(std::move(*e)));
  return record;
}

// A Recording begins with the five fields a Pending is made of, in the same
// order: both records read them here.
template <class Record>
void read_head(FieldReader& f, Record& r) {
  r.recording_id = f.text(0);
  r.camera = f.text(1);
  r.session_id = f.optional_text(2);
  r.metadata = f.optional_value(3);
  r.started_at_ms = f.u64(4);
}

std::expected<void, SidecarWriteError> write_file_atomically(const sys::Dir& dir, std::string_view name,
                                                             std::string_view bytes) {
  // The C interfaces would silently cut a name at a NUL byte.
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(SidecarWriteError::other("file name contained an unexpected NUL byte"));
  }
  // The temporary name is derived from the final name alone, so it lies in the same directory and
  // the rename stays within it: "x.json" gives "x.json.tmp".
  const std::string temp = sidecar_temp_path(std::filesystem::path(name)).string();
  {
    // Created anew: a link or a FIFO planted at the temporary name is removed,
    // never written through nor waited on.
    auto created = dir.create_fresh(temp);
    if (!created) return std::unexpected(SidecarWriteError::os(created.error().os_error()));
    sys::UniqueFd fd = std::move(*created);
    // write may write less than asked, so the loop repeats on the rest and retries on EINTR. A
    // zero result ends the loop with an error instead of spinning.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SidecarWriteError::os(errno));
      }
      if (n == 0) return std::unexpected(SidecarWriteError::other("failed to write whole buffer"));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data is flushed before the rename, so the final name never gets content that is not yet
    // on disk.
    if (auto flushed = flush_descriptor(fd.get(), dir.path_of(temp)); !flushed)
      return std::unexpected(SidecarWriteError::os(flushed.error().os_error()));
    // Closing is checked as well, because a close error can report a failed write.
    if (auto closed = fd.close(); !closed) return std::unexpected(SidecarWriteError::os(closed.error().os_error()));
  }
  if (auto renamed = dir.rename(temp, name); !renamed)
    return std::unexpected(SidecarWriteError::os(renamed.error().os_error()));
  // The rename is durable only once the directory holding it is flushed.
  if (auto flushed = flush_descriptor(dir.fd(), dir.path()); !flushed)
    return std::unexpected(SidecarWriteError::os(flushed.error().os_error()));
  return {};
}

// The path forms: the directory opened as named, links followed.
template <class Record>
std::expected<void, SidecarWriteError> write_at_path(const std::filesystem::path& final_path, const Record& r) {
  // The check is made on the whole path before it is split into parent and file name.
  if (final_path.native().find('\0') != std::string::npos) {
    return std::unexpected(SidecarWriteError::other("file name contained an unexpected NUL byte"));
  }
  std::filesystem::path parent = final_path.parent_path();
  // A bare file name has an empty parent, which here means the current directory.
  if (parent.empty()) parent = ".";
  auto dir = sys::Dir::open(parent);
  if (!dir) return std::unexpected(SidecarWriteError::os(dir.error().os_error()));
  return write_sidecar(*dir, final_path.filename().native(), r);
}

}  // namespace

std::string sidecar_text(const Recording& r) {
  nlohmann::ordered_json o = recording_object(r);
  // The key is written so the text has every field, but parsing never reads it: "path" is not in
  // kRecordingFields.
  o["path"] = "";  // the path is derived on the way out, never stored
  return write_json_indented(o);
}

std::string sidecar_text(const Pending& p) { return write_json_indented(pending_object(p)); }

std::expected<Recording, SidecarParseError> parse_recording(std::string_view bytes) {
  return parse_sidecar<Recording>(bytes, kRecordingFields, "struct Recording", [](FieldReader& f) {
    Recording r;
    read_head(f, r);
    r.ended_at_ms = f.u64(5);
    r.duration_ms = f.u64(6);
    r.file = f.text(7);
    r.thumbnail = f.optional_text(8);
    r.bytes = f.u64(9);
    r.end_reason = f.end_reason(10);
    return r;
  });
}

std::expected<Pending, SidecarParseError> parse_pending(std::string_view bytes) {
  return parse_sidecar<Pending>(bytes, kPendingFields, "struct Pending", [](FieldReader& f) {
    Pending p;
    read_head(f, p);
    return p;
  });
}

// Keeps the errno along with its text; `other` below carries text only and no errno.
SidecarWriteError SidecarWriteError::os(int error) { return SidecarWriteError(error, text::os_error_text(error)); }

SidecarWriteError SidecarWriteError::other(std::string text) { return SidecarWriteError(std::nullopt, std::move(text)); }

std::expected<void, SidecarWriteError> write_sidecar(const sys::Dir& dir, std::string_view name, const Recording& r) {
  return write_file_atomically(dir, name, sidecar_text(r));
}

std::expected<void, SidecarWriteError> write_sidecar(const sys::Dir& dir, std::string_view name, const Pending& p) {
  return write_file_atomically(dir, name, sidecar_text(p));
}

// Path overloads: the parent is opened with links followed, unlike the directories that
// open_camera_dir opens.
std::expected<void, SidecarWriteError> write_sidecar(const std::filesystem::path& final_path, const Recording& r) {
  return write_at_path(final_path, r);
}

std::expected<void, SidecarWriteError> write_sidecar(const std::filesystem::path& final_path, const Pending& p) {
  return write_at_path(final_path, p);
}

}  // namespace framlet
