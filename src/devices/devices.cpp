#include "devices/devices.hpp"
#include "devices/order_for_tests.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "sys/read_file.hpp"
#include "sys/stat_path.hpp"
#include "text/text.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kNoNumber = std::numeric_limits<std::uint32_t>::max();

// The file as trimmed text, or nothing when it is unreadable or not UTF-8.
std::optional<std::string> read_trimmed_text(const fs::path& path) {
  auto bytes = sys::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(text::trim_unicode(*bytes));
}

// ASCII digits with one optional leading "+", at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > kNoNumber) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t device_number(std::string_view name) {
  while (name.starts_with("video")) name.remove_prefix(5);
  return parse_u32(name).value_or(kNoNumber);
}

// The last name component of a link target, as a path library sees it: empty
// and "." components do not count, and a target that is empty or the root,
// or ends in "..", has none.
std::optional<std::string_view> last_name_component(std::string_view target) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= target.size()) {
    const std::size_t slash = std::min(target.find('/', pos), target.size());
    const std::string_view part = target.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

struct Link {
  std::string path;
  std::string target_name;
  auto operator<=>(const Link&) const = default;
};

void advance(fs::directory_iterator& it) {
  std::error_code ec;
  it.increment(ec);
  if (ec) it = fs::directory_iterator();
}

std::vector<Link> collect_links(const fs::path& links_dir) {
  std::vector<Link> links;
  for (const char* sub : {"by-id", "by-path"}) {
    const fs::path dir = links_dir / sub;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); advance(it)) {
      const fs::path link_path = dir / it->path().filename();
      const fs::path target = fs::read_symlink(link_path, ec);
      if (ec) continue;
      const auto name = last_name_component(target.native());
      if (!name) continue;
      links.push_back({text::lossy_utf8(link_path.native()), text::lossy_utf8(*name)});
    }
  }
  // Text comparison of UTF-8 strings is byte order.
  std::sort(links.begin(), links.end());
  return links;
}

Device build_device(const fs::path& sysfs_dir, const std::string& entry, const std::vector<Link>& links) {
  Device d;
  d.path = "/dev/" + entry;
  const fs::path dir = sysfs_dir / entry;
  d.name = read_trimmed_text(dir / "name").value_or("");
  if (auto index = read_trimmed_text(dir / "index")) d.index = parse_u32(*index);
  d.capture = !d.index || *d.index == 0;
  for (const auto& link : links)
    if (link.target_name == entry) d.links.push_back(link.path);
  return d;
}

// One step over a listing of the sysfs directory: the next entry whose name
// (invalid UTF-8 replaced) begins with "video", or nothing at the end. An error
// of the listing ends it.
std::optional<std::string> find_next_video_entry(fs::directory_iterator& listing) {
  while (listing != fs::directory_iterator()) {
    std::string name = text::lossy_utf8(listing->path().filename().native());
    advance(listing);
    if (name.starts_with("video")) return name;
  }
  return std::nullopt;
}

}  // namespace

bool compare_video_names(std::string_view first, std::string_view second) {
  return device_number(first) < device_number(second);
}

bool path_exists(const fs::path& path) {
  // A NUL byte ends the name here, as it always has for the C call.
  return sys::stat_path(path.native().substr(0, path.native().find('\0'))).has_value();
}

std::vector<Device> list_devices(const fs::path& sysfs_dir, const fs::path& links_dir) {
  std::error_code ec;
  fs::directory_iterator listing(sysfs_dir, ec);
  if (ec) return {};
  const std::vector<Link> links = collect_links(links_dir);

  std::vector<std::string> names;
  while (auto name = find_next_video_entry(listing)) names.push_back(std::move(*name));
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return compare_video_names(a, b); });

  std::vector<Device> devices;
  devices.reserve(names.size());
  for (const auto& name : names) devices.push_back(build_device(sysfs_dir, name, links));
  return devices;
}

}  // namespace framlet
