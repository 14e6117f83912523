#include <boost/asio/awaitable.hpp>
#include <iostream>

#include "app/run_service.hpp"
#include "cli/shutdown_signal.hpp"
#include "cli/subcommands.hpp"
#include "config/load.hpp"
#include "logging/log.hpp"
#include "runtime/log_drain.hpp"
#include "text/text.hpp"
#include "version.hpp"

namespace framlet {

Awaitable<int> serve_command(std::optional<std::filesystem::path> config) {
  auto loaded = load_config(config);
  if (!loaded) {
    // Logging is not set up yet: this message is the only output.
    std::cerr << "configuration error: " << config_error_message(loaded.error()) << "\n";
    co_return 1;
  }
  logging::init_logging(loaded->config.logging.level);
  // From here on no line waits for the reader of standard output; at the
  // end, what still waits gets at most a second (Output's stall bound).
  const LogDrain log_drain = LogDrain::start(*Runtime::current());
  LOG_INFO(kCliTarget,
           "zorvi-framlet " + std::string(kServiceVersion) + " using " + text::lossy_utf8(loaded->path.native()));

  const ShutdownWait wait = [] { return shutdown_signal(); };
  const auto outcome = co_await run_service(std::move(*loaded), wait);
  if (!outcome) {
    LOG_ERROR(kCliTarget, outcome.error().message());
    co_return 1;
  }
  co_return 0;
}

}  // namespace framlet
