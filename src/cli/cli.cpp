#include "cli/cli.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <variant>

#include "cli/definition.hpp"
#include "cli/subcommands.hpp"
#include "text/text.hpp"

namespace framlet {
namespace {

struct ServeCommand {
  // The value of --config as given: neither resolved nor checked.
  std::optional<std::filesystem::path> config;
};
struct DevicesCommand {};

struct Cli {
  std::variant<ServeCommand, DevicesCommand> command;
};

// Parsing ended the run: help or version (0) or a usage error (2). Its text
// has been written already.
struct CliExit {
  int status;
};

// The last component of the program path when it is UTF-8, else the
// command's own name.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return kCommandName;
  const std::string last = std::filesystem::path(args.front()).filename().native();
  if (last.empty() || last == "." || last == ".." || !text::is_valid_utf8(last)) return kCommandName;
  return last;
}

class Parser {
 public:
  Parser(std::ostream& out, std::ostream& err) : def_(build_cli_command()), out_(out), err_(err) {}

  std::expected<Cli, CliExit> parse(const std::vector<std::string>& args) {
    CLI::App& app = def_->app;
    app.name(program_name(args));
    // CLI11 takes the arguments after the program path, last one first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    if (!reversed.empty()) reversed.pop_back();
    try {
      app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      out_ << app.help();  // the help of the chosen subcommand, if any
      return std::unexpected(CliExit{0});
    } catch (const CLI::CallForVersion& e) {
      out_ << e.what() << "\n";
      return std::unexpected(CliExit{0});
    } catch (const CLI::ParseError& e) {
      return std::unexpected(CliExit{parse_failure(e)});
    }
    if (def_->help->parsed()) return std::unexpected(CliExit{help_subcommand()});
    if (def_->serve->parsed()) {
      ServeCommand serve;
      if (def_->config->count() > 0) serve.config = def_->config_value;
      return Cli{serve};
    }
    return Cli{DevicesCommand{}};
  }

 private:
  std::string display_name(const CLI::App* a) const {
    return a == &def_->app ? def_->app.get_name() : def_->app.get_name() + " " + a->get_name();
  }

  std::string full_help(const CLI::App* a) const {
    return def_->formatter->make_help(a, display_name(a), CLI::AppFormatMode::Normal);
  }

  int usage_error(const CLI::App* a, const std::string& message) {
    err_ << "error: " << message << "\n\n"
         << def_->formatter->make_usage(a, display_name(a)) << "\nFor more information, try '--help'.\n";
    return 2;
  }

  int parse_failure(const CLI::ParseError& e) {
    CLI::App& app = def_->app;
    const auto chosen = app.get_subcommands();
    const CLI::App* sub = chosen.empty() ? nullptr : chosen.front();
    // CLI11's own text for left-over arguments lists them last one first;
    // name the first of them instead.
    if (const auto rest = app.remaining(false); !rest.empty()) {
      if (!sub && !rest.front().starts_with('-'))
        return usage_error(&app, "unrecognized subcommand '" + rest.front() + "'");
      return usage_error(&app, "unexpected argument '" + rest.front() + "'");
    }
    if (sub) {
      if (const auto rest = sub->remaining(false); !rest.empty())
        return usage_error(sub, "unexpected argument '" + rest.front() + "'");
      return usage_error(sub, e.what());
    }
    // No subcommand at all: the whole help is the message.
    err_ << full_help(&app);
    return 2;
  }

  int help_subcommand() {
    const std::string& topic = def_->help_topic;
    if (topic.empty()) {
      out_ << full_help(&def_->app);
      return 0;
    }
    for (const CLI::App* s : {def_->serve, def_->devices, def_->help})
      if (s->get_name() == topic) {
        out_ << full_help(s);
        return 0;
      }
    return usage_error(def_->help, "unrecognized subcommand '" + topic + "'");
  }

  std::unique_ptr<CliDefinition> def_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

Awaitable<int> dispatch_command(std::vector<std::string> args) {
  auto cli = Parser(std::cout, std::cerr).parse(args);
  if (!cli) co_return cli.error().status;
  if (const auto* serve = std::get_if<ServeCommand>(&cli->command)) {
    const std::optional<std::filesystem::path> config = serve->config;
    co_return co_await serve_command(config);
  }
  co_return devices_command(std::cout, std::cerr);
}

}  // namespace framlet
