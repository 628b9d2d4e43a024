#include "cli/ui/spinner.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "cli/ui/output_mode.hpp"
#include "cli/ui/style.hpp"

namespace vek::ui {

namespace {

constexpr std::string_view kFrames[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                        "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
constexpr auto kTick = std::chrono::milliseconds(80);

void write_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;  // a spinner that cannot draw is no reason to stop the work
    done += static_cast<std::size_t>(n);
  }
}

// Back to the start of the line and erase it.
constexpr std::string_view kClearLine = "\r\x1b[2K";

}  // namespace

struct Spinner::Bar {
  std::mutex mu;
  std::condition_variable cv;
  std::string message;
  std::size_t frame = 0;
  bool stop = false;
  bool draws = false;  // standard error is a terminal
  std::thread ticker;

  void draw_locked(std::string_view frame_text) {
    if (!draws) return;
    write_stderr(std::string(kClearLine) + paint(frame_text, {.colour = Colour::Cyan}) + " " + message);
  }

  void run() {
    std::unique_lock lock(mu);
    while (!stop) {
      draw_locked(kFrames[frame]);
      frame = (frame + 1) % std::size(kFrames);
      cv.wait_for(lock, kTick, [this] { return stop; });
    }
  }

  // Stops the ticking; then, under the same lock as every draw, leaves the final line or
  // clears the line.
  void end(const std::string* final_message) {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (ticker.joinable()) ticker.join();
    std::lock_guard lock(mu);
    if (!draws) {
      // Standard error is no terminal, so nothing was drawn; the command's summary still
      // belongs there, as a plain line.
      if (final_message) write_stderr(*final_message + "\n");
      return;
    }
    if (final_message) {
      // The final message carries its own glyph (the success mark, as a rule): it takes the
      // whole line, with no frame of the spinner's in front of it.
      write_stderr(std::string(kClearLine) + *final_message + "\n");
    } else {
      write_stderr(std::string(kClearLine));
    }
  }
};

Spinner::Spinner(std::unique_ptr<Bar> bar) : bar_(std::move(bar)) {}
Spinner::Spinner(Spinner&&) noexcept = default;
Spinner& Spinner::operator=(Spinner&& other) noexcept {
  if (this != &other) {
    clear();
    bar_ = std::move(other.bar_);
  }
  return *this;
}
Spinner::~Spinner() { clear(); }

void Spinner::set_message(std::string_view message) {
  if (!bar_) return;
  std::lock_guard lock(bar_->mu);
  bar_->message = std::string(message);
}

void Spinner::clear() {
  if (!bar_) return;
  bar_->end(nullptr);
  bar_.reset();
}

Spinner spinner(std::string_view message) {
  if (is_plain()) return Spinner();
  auto bar = std::make_unique<Spinner::Bar>();
  bar->message = std::string(message);
  bar->draws = isatty(STDERR_FILENO) == 1;
  if (bar->draws) {
    // Whatever is buffered for standard output comes first on a shared terminal.
    std::cout.flush();
    bar->ticker = std::thread([b = bar.get()] { b->run(); });
  }
  return Spinner(std::move(bar));
}

void finish_spinner(Spinner spinner, std::string_view message) {
  if (!spinner.bar_) {
    std::cout << message << '\n';
    return;
  }
  std::string final_message(message);
  spinner.bar_->end(&final_message);
  spinner.bar_.reset();
}

}  // namespace vek::ui
