#include <boost/asio/awaitable.hpp>
#include <iostream>

#include "cli/subcommands.hpp"
#include "config/load.hpp"
#include "logging/log.hpp"
#include "text/text.hpp"

namespace framlet {

namespace {
constexpr std::string_view kTarget = "zorvi_framlet";
}  // namespace

Awaitable<int> serve_command(std::optional<std::filesystem::path> config) {
  auto loaded = load_config(config);
  if (!loaded) {
    std::cerr << "configuration error: " << config_error_message(loaded.error()) << "\n";
    co_return 1;
  }
  logging::init_logging(loaded->config.logging.level);
  LOG_INFO(kTarget, "zorvi-framlet 0.1.0 using " + text::lossy_utf8(loaded->path.native()));

  // run_service plugs in here: co_await run_service(std::move(*loaded), shutdown_signal)
  // gives success (status 0) or an error text, logged at ERROR (status 1).
  LOG_ERROR(kTarget, "the service is not available in this build");
  co_return 1;
}

}  // namespace framlet
