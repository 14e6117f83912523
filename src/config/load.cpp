/*
 * Loads the configuration. An explicit path is read directly; otherwise each candidate is checked
 * with stat and the first regular file is read. A read is capped at kMaxConfigBytes and must be
 * UTF-8; blank text takes the defaults, any other text must hold exactly one YAML document.
 * Validation then collects its messages, and each failing stage gives its own ConfigError
 * alternative, which config_error_message renders.
 */
#include "config/load.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "config/load_detail.hpp"
#include "config/read.hpp"
#include "config/validate.hpp"
#include "logging/log.hpp"
#include "sys/read_file.hpp"
#include "sys/stat_path.hpp"
#include "text/text.hpp"
#include "yaml/reader.hpp"

namespace framlet {

namespace {

constexpr std::string_view kFixedPath = "/etc/zorvi/framlet/config.yaml";

std::string display(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

// The whole file as UTF-8 text, or the system's error text.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path, sys::SpecialFiles special) {
  auto content = sys::read_file(path, special, kMaxConfigBytes);
  if (!content) {
    // The wording names 1 MiB, the value of kMaxConfigBytes, so the two change together.
    if (content.error().is_too_large()) return std::unexpected(std::string("the file is larger than 1 MiB"));
    return std::unexpected(content.error().message());
  }
  // Checked before parsing, so a bad byte is reported as a read error, not a parse error.
  if (!text::is_valid_utf8(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*content);
}

// True for empty text or text of Unicode white space only; a sequence that does not decode (length
// 0) counts as not blank and goes to the YAML reader.
bool is_blank(std::string_view s) {
  char32_t c;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = text::decode_utf8(s, i, c);
    if (len == 0 || !text::is_unicode_white_space(c)) return false;
    i += len;
  }
  return true;
}

std::expected<ConfigFile, std::string> read_yaml(std::string_view text) {
  yaml::Reader reader(text);
  auto doc = reader.next_document();
  if (!doc) return std::unexpected(doc.error().message());
  // Text that is not blank but yields no document fails here rather than taking the defaults.
  if (!*doc) return std::unexpected(std::string("EOF while parsing a value"));
  auto config = read_config_file(***doc);
  if (!config) return std::unexpected(config.error().message());
  // A second document is checked only after the first was read, so errors in the first are
  // reported first.
  auto more = reader.has_document();
  if (!more) return std::unexpected(more.error().message());
  if (*more) return std::unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
  return std::move(*config);
}

// Start-up uses the Read default; only reload_config passes Refuse.
std::expected<LoadedConfig, ConfigError> load_file(const std::filesystem::path& path,
                                                   sys::SpecialFiles special = sys::SpecialFiles::Read) {
  auto content = read_text_file(path, special);
  if (!content) return std::unexpected(ConfigReadError{path, std::move(content.error())});
  return parse_config(path, *content);
}

}  // namespace

std::vector<std::filesystem::path> config_search_paths(const std::filesystem::path& working_dir) {
  return {working_dir / "config.yaml", std::filesystem::path(kFixedPath)};
}

std::expected<LoadedConfig, ConfigError> load_first_config(std::span<const std::filesystem::path> candidates) {
  for (const auto& candidate : candidates) {
    // A candidate that is missing or not a regular file is skipped, but one that exists and fails
    // to read, parse or validate ends the search with that error.
    if (const auto st = sys::stat_path(candidate); !st || !S_ISREG(st->st_mode)) continue;
    LOG_INFO(kConfigTarget, fmt::format("using configuration file {}", display(candidate)));
    return load_file(candidate);
  }
  ConfigNotFound nf;
  // Lists every candidate, including those that exist but are not regular files.
  for (const auto& candidate : candidates) nf.searched.push_back(display(candidate));
  return std::unexpected(std::move(nf));
}

std::expected<LoadedConfig, ConfigError> load_config(const std::optional<std::filesystem::path>& path) {
  if (path) return load_file(*path);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // Falls back to "." so the search still tries a relative config.yaml.
  if (ec) cwd = ".";
  const auto candidates = config_search_paths(cwd);
  return load_first_config(candidates);
}

std::expected<LoadedConfig, ConfigError> reload_config(const std::filesystem::path& path) {
  return load_file(path, sys::SpecialFiles::Refuse);
}

std::expected<LoadedConfig, ConfigError> parse_config(const std::filesystem::path& path, std::string_view text) {
  ConfigFile config;
  // A blank file gives the defaults, which are validated like read values.
  if (is_blank(text)) {
    config = default_config();
  } else {
    auto read = read_yaml(text);
    if (!read) return std::unexpected(ConfigParseError{path, std::move(read.error())});
    config = std::move(*read);
  }
  auto messages = validate_config(config);
  if (!messages.empty()) return std::unexpected(ConfigInvalid{path, std::move(messages)});
  return LoadedConfig{path, std::move(config)};
}

std::string config_error_message(const ConfigError& error) {
  struct Render {
    std::string operator()(const ConfigNotFound& e) const {
      return fmt::format("configuration file not found; searched:\n{}", fmt::join(e.searched, "\n"));
    }
    std::string operator()(const ConfigReadError& e) const {
      return fmt::format("could not read {}: {}", display(e.path), e.error);
    }
    std::string operator()(const ConfigParseError& e) const {
      return fmt::format("invalid configuration in {}: {}", display(e.path), e.error);
    }
    std::string operator()(const ConfigInvalid& e) const {
      std::string out = fmt::format("configuration in {} is not valid:", display(e.path));
      // Each check message goes on its own line, indented and prefixed with a dash.
      for (const auto& m : e.messages) out += fmt::format("\n  - {}", m);
      return out;
    }
  };
  return std::visit(Render{}, error);
}

}  // namespace framlet
