#include "cli/cmd/switch_summary.hpp"

#include "cli/ui/display.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"

namespace vek::cli {

std::string written_summary(std::uint64_t written, std::uint64_t removed, std::size_t carried) {
  std::string out = ui::count_noun(written, "file") + " written, " + std::to_string(removed) + " removed";
  if (carried) out += "; carried " + ui::count_noun(carried, "changed path");
  return out;
}

std::string conflicts_line() {
  return "  " + ui::yellow(ui::glyph(ui::glyphs::kWarning)) + " " +
         ui::yellow("this state has conflicts; see vek status") + "\n";
}

}  // namespace vek::cli
