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
struct OutputMode {
  bool plain = true;
  bool glyphs = false;
};
OutputMode decide_mode(const ModeInputs& in);

// Unit tests render both modes in one process; nothing else may call this.
void set_mode_for_tests(OutputMode mode);

}  // namespace vek::ui
