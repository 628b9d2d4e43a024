/*
 * Turns command definitions into the text a user sees: the help page, the usage line and the usage
 * error. Rendering works on a Level, which joins a command with its full path and inherited global
 * arguments. render_help first gathers head and text pairs for commands, arguments and options,
 * then measures the widest head over all three, and only then prints, so the columns line up
 * across sections. Nothing is printed here; each function returns a string and leaves its input
 * unchanged.
 */
#include "cli/args/help.hpp"

#include <algorithm>

#include "cli/args/values.hpp"

namespace vek::cli::args {
namespace {

std::string value_part(const ArgDef& a) {
  std::string s = "<" + a.value_name + ">";
  if (a.takes == Takes::Many) s += "...";
  return s;
}

// Angle brackets mark a required argument and square brackets an optional one; "..." follows when
// it takes many values, as in "[PATH]...".
std::string positional_display(const ArgDef& a) {
  std::string s = a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
  if (a.takes == Takes::Many) s += "...";
  return s;
}

// The left column of an option in help: "-m, --message <MESSAGE>", "    --json", "-L <X>".
std::string option_head(const ArgDef& a) {
  std::string s;
  if (a.short_name) {
    s = std::string("-") + a.short_name;
    if (!a.long_name.empty()) s += ", --" + a.long_name;
  } else {
    // Four spaces stand in for "-m, ", so long names line up whether or not there is a short one.
    s = "    --" + a.long_name;
  }
  if (a.takes_value()) s += " " + value_part(a);
  return s;
}

struct Entry {
  std::string head, text;
};

}  // namespace

// Prefers the long name and falls back to the short one, so an option must have at least one of
// them.
std::string arg_display(const ArgDef& a) {
  if (a.positional()) return positional_display(a);
  std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  if (a.takes_value()) s += " " + value_part(a);
  return s;
}

// Required options are spelled out, except those with a required_unless condition, which may be
// left off and so stay under [OPTIONS]. Positionals follow in the order of their definition.
std::string usage_line(const Level& level) {
  const CommandDef& c = *level.cmd;
  std::string s = level.path + " [OPTIONS]";
  for (const auto& a : c.args)
    if (!a.positional() && a.required && a.required_unless.empty()) s += " " + arg_display(a);
  for (const auto& a : c.args)
    if (a.positional()) s += " " + positional_display(a);
  if (c.is_group()) s += " <COMMAND>";
  return s;
}

std::string render_help(const Level& level) {
  const CommandDef& c = *level.cmd;
  std::vector<Entry> commands, arguments, options;
  for (const auto& sc : c.subcommands) commands.push_back({sc.name, sc.about});
  // A group gets a "help" entry that is not among its own subcommands.
  if (c.is_group()) commands.push_back({"help", kHelpAbout});
  for (const auto& a : c.args) {
    if (a.positional())
      arguments.push_back({positional_display(a), a.help + spec_suffix(a)});
    else
      options.push_back({option_head(a), a.help + spec_suffix(a)});
  }
  for (const ArgDef* g : level.globals) options.push_back({option_head(*g), g->help + spec_suffix(*g)});
  options.push_back({"-h, --help", "Print help"});
  if (level.is_root) options.push_back({"-V, --version", "Print version"});

  // This must see every entry before the first line is written: the padding below subtracts a
  // head's length from it, and an unsigned result would wrap if a head were longer.
  size_t width = 0;
  for (const auto* list : {&commands, &arguments, &options})
    for (const auto& e : *list) width = std::max(width, e.head.size());

  std::string out = c.about + "\n\nUsage: " + usage_line(level) + "\n";
  auto section = [&](const char* title, const std::vector<Entry>& list) {
    if (list.empty()) return;
    out += std::string("\n") + title + "\n";
    // With a width of 14, a head of 10 characters is followed by 4 + 2 = 6 spaces, so even the
    // widest head keeps two.
    for (const auto& e : list) out += "  " + e.head + std::string(width - e.head.size() + 2, ' ') + e.text + "\n";
  };
  section("Commands:", commands);
  section("Arguments:", arguments);
  section("Options:", options);
  return out;
}

std::string render_usage_error(const std::string& message, const std::vector<std::string>& context,
                               const std::string& tip, const std::string& usage) {
  std::string out = "error: " + message + "\n";
  for (const auto& line : context) out += line + "\n";
  if (!tip.empty()) out += "\n  tip: " + tip + "\n";
  out += "\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
  return out;
}

CommandDef help_command() {
  CommandDef h("help", kHelpAbout);
  h.arg(positional("command", ValueType::Text, "Print help for the subcommand(s)").list());
  return h;
}

std::string spec_suffix(const ArgDef& a) {
  std::string s;
  if (a.default_value) s += " [default: " + *a.default_value + "]";
  if (!a.choices.empty()) {
    s += " [possible values: ";
    for (size_t i = 0; i < a.choices.size(); ++i) s += (i ? ", " : "") + a.choices[i];
    s += "]";
  }
  return s;
}

}  // namespace vek::cli::args
