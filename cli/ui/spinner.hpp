#pragma once
// The progress spinner on standard error: a cyan Braille frame and a message, redrawn every
// 80 ms by its own thread while slow work runs on the main thread. Absent in plain mode; draws
// nothing at all when standard error is not a terminal.
#include <memory>
#include <string>
#include <string_view>

namespace vek::ui {

class Spinner {
 public:
  struct Bar;

  Spinner() = default;
  explicit Spinner(std::unique_ptr<Bar> bar);
  Spinner(Spinner&&) noexcept;
  Spinner& operator=(Spinner&&) noexcept;
  // Dropping a running spinner (a failed command) stops it and clears its line.
  ~Spinner();

  bool present() const { return bar_ != nullptr; }
  void set_message(std::string_view message);
  // Stops the spinner and clears its line, leaving no final line: for handlers that print
  // their own report on standard output next.
  void clear();

 private:
  friend void finish_spinner(Spinner spinner, std::string_view message);
  std::unique_ptr<Bar> bar_;
};

// A running spinner, or an absent one in plain mode.
Spinner spinner(std::string_view message);

// With a spinner: the message replaces the spinner's line, as it is (no frame in front), and
// is left on standard error (as a line of its own when standard error is no terminal). Without one (plain mode): the message and a newline on standard output.
void finish_spinner(Spinner spinner, std::string_view message);

}  // namespace vek::ui
