#pragma once
// The process-wide output mode: decided once, then only read. Styled texts carry SGR escapes
// only when the output is not plain.
#include <string>
#include <string_view>

namespace vek::ui {

// Decides the mode from the --plain flag, NO_COLOR, whether stdout is a terminal and the locale.
// Only the first call in a process has an effect.
void init_output_mode(bool plain_flag);

bool is_plain();
bool unicode_glyphs();

// The mode as computed from explicit inputs; init_output_mode feeds it the process's own.
struct ModeInputs {
  bool plain_flag = false;
  bool no_color = false;
  bool stdout_tty = false;
  const char* lc_all = nullptr;
  const char* lc_ctype = nullptr;
  const char* lang = nullptr;
};
struct Mode {
  bool plain = true;
  bool glyphs = false;
};
Mode decide_mode(const ModeInputs& in);

std::string red_bold(std::string_view text);
std::string green(std::string_view text);
// The success line: glyph and message, each green when styled.
std::string success_string(std::string message);

}  // namespace vek::ui
