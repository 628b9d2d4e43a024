/*
 * Keeps a spinner's message in step with a transfer by registering a progress callback with the
 * sync layer. The callback holds a pointer to the object, so clear, finish and the destructor each
 * unregister it before the spinner goes away.
 */
#include "cli/transfer_spinner.hpp"

#include <cstdio>
#include <iostream>

#include "cli/ui/display.hpp"
#include "core/ops/sync/progress.hpp"

namespace vek::cli {

std::string byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at TiB, however large the value. 1536 bytes enter as 1.5 and print as "1.5 KiB"; 3 MiB
  // is divided once more and prints as "3.0 MiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

TransferSpinner::TransferSpinner(std::string label) : label_(std::move(label)), spinner_(ui::spinner(label_)) {
  watch();
}

void TransferSpinner::watch() {
  // Counting is only worth it when someone sees the count.
  if (!spinner_.present()) return;
  watching_ = true;
  sync::watch_progress([this](const sync::TransferProgress& p) {
    spinner_.set_message(label_ + " " + ui::count_noun(p.objects, "object") + ", " + byte_size(p.bytes));
  });
}

TransferSpinner::~TransferSpinner() { stop_watching(); }

void TransferSpinner::stop_watching() {
  if (!watching_) return;
  sync::watch_progress({});
  watching_ = false;
}

void TransferSpinner::clear() {
  stop_watching();
  spinner_.clear();
}

void TransferSpinner::finish(std::string_view message) {
  stop_watching();
  ui::finish_spinner(std::move(spinner_), message);
}

void TransferSpinner::print_above(std::string_view lines) {
  // Read before clear() removes the spinner, so that one which was absent is not started below.
  const bool running = spinner_.present();
  clear();
  std::cout << lines << std::flush;
  if (!running) return;
  spinner_ = ui::spinner(label_);
  watch();
}

}  // namespace vek::cli
