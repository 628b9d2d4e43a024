#pragma once
// The one-line summary of a working copy for a shell prompt, and its format string.
//
// What the prompt prints can come from elsewhere (a bookmark name fetched from a remote), and
// shells expand prompt text: the renderer escapes everything it prints for the shell it
// targets and drops control characters, so a name can never run code or move the cursor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace vek {

struct PromptStatus {
  std::optional<std::uint64_t> ahead;   // changes of the bookmark the remote-tracking one lacks
  std::optional<std::uint64_t> behind;  // and the other way round
  std::string bookmark;
  std::string change;  // first 8 hex digits of the working-copy change id; empty when unknown
  std::uint64_t heads = 0;
  bool dirty = false;
  bool conflicted = false;
  bool operator==(const PromptStatus&) const = default;
};

class Repo;

namespace prompt {

// The prompt's status: no lock, no snapshot, no operation.
[[nodiscard]] Result<PromptStatus> remote_bookmark_status(Repo& repo);

// The shell the text is for. Raw text only loses its control characters.
enum class Shell : std::uint8_t { Raw, Bash, Zsh };

// The guards around colour escapes (bytes that do not print) and the shell they belong to.
struct ColourMode {
  Shell shell = Shell::Raw;
  std::string_view open;
  std::string_view close;
};
inline constexpr ColourMode kRawColours{Shell::Raw, "", ""};
inline constexpr ColourMode kBashColours{Shell::Bash, "\\[", "\\]"};
inline constexpr ColourMode kZshColours{Shell::Zsh, "%{", "%}"};
// "raw", "bash" or "zsh".
std::optional<ColourMode> colour_mode(std::string_view name);

// Appends text so that the shell shows it as it is: control characters (C0, DEL, C1 and the
// bidirectional ones) are dropped, invalid UTF-8 becomes U+FFFD; for bash "\", "$" and "`" are
// escaped so that neither prompt decoding nor expansion acts on them; for zsh "%" is doubled
// and "\", "$" and "`" are escaped, so that neither its PROMPT_SUBST expansion nor its "%"
// escapes act.
void append_escaped(std::string& out, std::string_view text, Shell shell);

// The format with its escapes expanded (%b %c %h %d %x %s %i %a %B %A %D %U %O %%); other
// escapes and a trailing "%" pass through. Never fails.
std::string render_format(const PromptStatus& status, std::string_view format, Shell shell = Shell::Raw);

// 31 when conflicted, 33 when dirty, else 36.
int colour_code(const PromptStatus& status);

// The coloured form: guards around ESC "[" code "m" before the text and ESC "[0m" after.
std::string render(const PromptStatus& status, std::string_view format, const ColourMode& mode);

}  // namespace prompt
}  // namespace vek
