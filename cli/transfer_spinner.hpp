#pragma once
// The spinner of a sync command: its label, followed once data arrives by the objects and bytes
// received so far ("Fetching from origin… 120 objects, 3.4 MiB"). Like every spinner it draws
// only on a terminal and is absent in plain mode.
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/ui/spinner.hpp"

namespace vek::cli {

// "512 B", "3.4 KiB", "12.0 MiB", "1.2 GiB".
std::string byte_size(std::uint64_t bytes);

class TransferSpinner {
 public:
  explicit TransferSpinner(std::string label);
  ~TransferSpinner();
  TransferSpinner(const TransferSpinner&) = delete;
  TransferSpinner& operator=(const TransferSpinner&) = delete;

  // Removes the line, for a command that prints its own lines next.
  void clear();
  // The message takes the spinner's place (a line on standard output in plain mode).
  void finish(std::string_view message);
  // Lines on standard output while the work goes on: the spinner steps aside for them and
  // starts again below them.
  void print_above(std::string_view lines);

 private:
  void watch();
  void stop_watching();
  std::string label_;
  ui::Spinner spinner_;
  bool watching_ = false;
};

}  // namespace vek::cli
