/*
 * Decides once per process whether output is styled and whether it uses Unicode glyphs.
 * init_output_mode gathers the environment, decide_mode turns it into a mode without touching
 * shared state, and two atomics hold the result for is_plain and unicode_glyphs. Before that first
 * call they read as styled output with ASCII glyphs.
 */
#include "cli/ui/output_mode.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace vek::ui {
namespace {

std::once_flag g_once;
std::atomic<bool> g_plain{false};
std::atomic<bool> g_glyphs{false};

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

}  // namespace

OutputMode decide_mode(const ModeInputs& in) {
  OutputMode m;
  m.plain = in.no_color || in.plain_flag || !in.stdout_tty;
  const char* chosen = nullptr;
  // The first usable value decides alone, even when it names no UTF-8: LC_ALL=C with
  // LANG=en_US.UTF-8 gives ASCII glyphs. Empty or malformed values are passed over.
  for (const char* v : {in.lc_all, in.lc_ctype, in.lang}) {
    if (v && *v && valid_utf8(v)) {
      chosen = v;
      break;
    }
  }
  m.glyphs = false;
  if (chosen && !m.plain) {
    std::string up(chosen);
    for (auto& ch : up)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    m.glyphs = up.find("UTF-8") != std::string::npos || up.find("UTF8") != std::string::npos;
  }
  return m;
}

void init_output_mode(bool plain_flag) {
  std::call_once(g_once, [plain_flag] {
    ModeInputs in;
    in.plain_flag = plain_flag;
    in.no_color = std::getenv("NO_COLOR") != nullptr;
    in.stdout_tty = isatty(STDOUT_FILENO) == 1;
    in.lc_all = std::getenv("LC_ALL");
    in.lc_ctype = std::getenv("LC_CTYPE");
    in.lang = std::getenv("LANG");
    OutputMode m = decide_mode(in);
    g_plain.store(m.plain);
    g_glyphs.store(m.glyphs);
  });
}

void set_mode_for_tests(OutputMode mode) {
  // Uses up the flag, so that a later init_output_mode cannot overwrite the mode set here.
  std::call_once(g_once, [] {});
  g_plain.store(mode.plain);
  g_glyphs.store(mode.glyphs);
}

bool is_plain() { return g_plain.load(std::memory_order_relaxed); }
bool unicode_glyphs() { return g_glyphs.load(std::memory_order_relaxed); }

}  // namespace vek::ui
