/*
 * Builds the CLI11 parser for the command: a root that takes exactly one of the subcommands serve,
 * devices and help, a version flag and one formatter shared by the root and its subcommands.
 * Parsed values land in the returned CliDefinition's own fields, so it must outlive the parse.
 */
#include "cli/definition.hpp"

namespace framlet {

std::unique_ptr<CliDefinition> build_cli_command() {
  auto def = std::make_unique<CliDefinition>();
  CLI::App& app = def->app;
  app.name(kCommandName);
  app.description("MQTT-driven camera recorder for cabinets");
  // Set before the subcommands are added, which take it over.
  def->formatter = std::make_shared<CLI::Formatter>();
  app.formatter(def->formatter);
  app.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(kServiceVersion), "Print version");
  // A count of 1 sets both the least and the most, so no subcommand or two subcommands are usage
  // errors.
  app.require_subcommand(1);

  def->serve = app.add_subcommand("serve", "Run the service");
  def->config = def->serve->add_option("--config", def->config_value,
                                       "config.yaml (default: ./config.yaml, then /etc/zorvi/framlet/config.yaml)");
  // With Throw, giving --config twice is an error instead of one value silently winning.
  def->config->type_name("CONFIG")->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // Rejects an empty value such as --config= before the search could be skipped with a blank path.
  def->config->check(CLI::Validator(
      [](const std::string& value) { return value.empty() ? std::string("a value is required") : std::string(); },
      ""));

  def->devices = app.add_subcommand("devices", "Print the cameras on this machine as JSON");

  def->help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  def->help->add_option("SUBCOMMAND", def->help_topic, "The subcommand whose help to print");
  return def;
}

}  // namespace framlet
