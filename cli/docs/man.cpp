// vek man: one roff page per command, from the same tree the parser uses.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cli/args/help.hpp"
#include "core/util/utf8.hpp"
#include "cli/args/values.hpp"
#include "cli/handlers.hpp"
#include "cli/tree/tree.hpp"
#include "cli/ui/style.hpp"

namespace vek::cli {
namespace {

using args::ArgDef;
using args::CommandDef;
using args::Level;

// Roff text: backslashes and hyphens escaped; a leading dot or quote made literal.
std::string esc(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  // Roff takes a line that starts with a dot or quote as a request; the zero-width \& in front
  // makes it text, so .vek becomes \&.vek.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Short n, long limit and value name N give \fB\-n\fR, \fB\-\-limit\fR \fI<N>\fR: names in bold,
// the value in italics. The comma appears only when both spellings exist.
std::string option_roff(const ArgDef& a) {
  std::string s;
  if (a.short_name) s += "\\fB\\-" + std::string(1, a.short_name) + "\\fR";
  if (!a.long_name.empty()) s += (s.empty() ? "" : ", ") + std::string("\\fB\\-\\-") + esc(a.long_name) + "\\fR";
  if (a.takes_value()) s += " \\fI<" + esc(a.value_name) + ">\\fR" + (a.takes == args::Takes::Many ? "..." : "");
  return s;
}

// Turns vek tag create into vek-tag-create, used for both the page title and the file name so that
// the two agree.
std::string title_of(const std::string& path) {
  std::string t = path;
  for (auto& c : t)
    if (c == ' ') c = '-';
  return t;
}

std::string render_page(const Level& lv) {
  const CommandDef& c = *lv.cmd;
  std::string title = title_of(lv.path);
  std::string out;
  out += ".ie \\n(.g .ds Aq \\(aq\n.el .ds Aq '\n";
  out += ".TH " + esc(title) + " 1 \"\" \"" + esc(title) + " " + esc(lv.is_root ? c.version : kVersionText) + "\"\n";
  out += ".SH NAME\n" + esc(title) + " \\- " + esc(c.about) + "\n";
  // usage_line must begin with the command path: that many characters are cut off so the path can
  // be set in bold by itself. A shorter usage line would make substr throw.
  out += ".SH SYNOPSIS\n\\fB" + esc(lv.path) + "\\fR" + esc(args::usage_line(lv).substr(lv.path.size())) + "\n";
  out += ".SH DESCRIPTION\n" + esc(c.about) + "\n";
  out += ".SH OPTIONS\n";
  // The command's own options come first, then the inherited ones in lv.globals; positionals
  // follow further down, after the built-in flags.
  std::vector<const ArgDef*> opts;
  for (const auto& a : c.args)
    if (!a.positional()) opts.push_back(&a);
  for (const auto* g : lv.globals) opts.push_back(g);
  for (const auto* a : opts) out += ".TP\n" + option_roff(*a) + "\n" + esc(a->help + args::spec_suffix(*a)) + "\n";
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nPrint help\n";
  if (lv.is_root) out += ".TP\n\\fB\\-V\\fR, \\fB\\-\\-version\\fR\nPrint version\n";
  for (const auto& a : c.args) {
    if (!a.positional()) continue;
    std::string head = a.required ? "<\\fI" + esc(a.value_name) + "\\fR>" : "[\\fI" + esc(a.value_name) + "\\fR]";
    if (a.takes == args::Takes::Many) head += "...";
    out += ".TP\n" + head + "\n" + esc(a.help + args::spec_suffix(a)) + "\n";
  }
  if (c.is_group()) {
    out += ".SH SUBCOMMANDS\n";
    // The parent's title, a hyphen and the name give the same page name that write_pages derives
    // from the child's path.
    for (const auto& sc : c.subcommands)
      out += ".TP\n" + esc(title + "-" + sc.name) + "(1)\n" + esc(sc.about) + "\n";
  }
  out += ".SH VERSION\nv0.1.0\n";
  return out;
}

// The pointers refer into root.args, so root must outlive the list and its args must not change
// meanwhile.
std::vector<const ArgDef*> globals_of(const CommandDef& root) {
  std::vector<const ArgDef*> g;
  for (const auto& a : root.args)
    if (a.global) g.push_back(&a);
  return g;
}

std::unexpected<Report> os_error(int err) { return fail(IoError::from_errno(err).to_string()); }

// Writes the pages of a command's subcommands first, then the command's own.
Outcome write_pages(const Level& lv, const std::filesystem::path& dir, const std::vector<const ArgDef*>& globals) {
  // The first failure ends the whole walk; pages already written stay on disk.
  for (const auto& sc : lv.cmd->subcommands)
    if (auto r = write_pages(Level{&sc, lv.path + " " + sc.name, globals, false}, dir, globals); !r) return r;
  std::string page = render_page(lv);
  auto file = dir / (title_of(lv.path) + ".1");
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return os_error(errno);
  bool ok = std::fwrite(page.data(), 1, page.size(), f) == page.size();
  // errno is saved before fclose, which may overwrite it. The value is used only if the write or
  // the close failed.
  int err = errno;
  // Buffered bytes may reach the disk only here, so a full disk can first show up as a failed
  // close. If the write had already failed, its error is kept.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return os_error(err);
  return 0;
}


}  // namespace

Outcome man(const OptPath& dir) {
  CommandDef root = build_cli();
  auto globals = globals_of(root);
  // The root's globals stay empty because its own args already include them; passing the list
  // would print them twice on its page.
  Level top{&root, root.name, {}, true};
  // Without a directory only the root page is printed, with no subcommand pages.
  if (!dir) {
    // A failed write is reported when standard output is flushed at exit.
    std::cout << render_page(top);
    return 0;
  }
  std::error_code ec;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return os_error(ec.value());
  if (auto r = write_pages(top, *dir, globals); !r) return r;
  std::size_t count = 0;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return os_error(ec.value());
  // An entry that cannot be read ends the listing rather than failing the pages already written.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().native();
    // Only the part after the last dot counts: vek-log.1 matches, vek.10 does not.
    auto dot = name.rfind('.');
    if (dot != std::string::npos && name.substr(dot + 1) == "1") ++count;
  }
  std::cout << ui::success_string("Wrote " + std::to_string(count) + " man pages to " + utf8::lossy(dir->native()))
            << "\n";
  return 0;
}

}  // namespace vek::cli
