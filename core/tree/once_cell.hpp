#pragma once
// A value built once on first request, possibly by one of several reading threads; the owner
// (with exclusive access) may also set, take or drop it.
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace vek::tree {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& o) {
    if (o.ready()) set(*o.value_);
  }
  OnceCell(OnceCell&& o) noexcept {
    if (o.ready()) set(std::move(*o.take()));
  }
  OnceCell& operator=(const OnceCell& o) {
    if (this != &o) {
      reset();
      if (o.ready()) set(*o.value_);
    }
    return *this;
  }
  OnceCell& operator=(OnceCell&& o) noexcept {
    if (this != &o) {
      reset();
      if (o.ready()) set(std::move(*o.take()));
    }
    return *this;
  }

  bool ready() const { return ready_.load(std::memory_order_acquire); }
  const T* get() const { return ready() ? &*value_ : nullptr; }

  // Readers arriving while another thread initialises wait for it.
  template <class F>
  const T& get_or_init(F&& init) const {
    if (!ready()) {
      std::lock_guard lock(mu_);
      if (!ready_.load(std::memory_order_relaxed)) {
        value_.emplace(init());
        ready_.store(true, std::memory_order_release);
      }
    }
    return *value_;
  }

  // The operations below need exclusive access.
  T* get_mut() { return ready() ? &*value_ : nullptr; }
  void set(T v) {
    value_.emplace(std::move(v));
    ready_.store(true, std::memory_order_release);
  }
  std::optional<T> take() {
    if (!ready()) return std::nullopt;
    std::optional<T> out(std::move(value_));
    reset();
    return out;
  }
  void reset() {
    value_.reset();
    ready_.store(false, std::memory_order_release);
  }

 private:
  mutable std::mutex mu_;
  mutable std::atomic<bool> ready_{false};
  mutable std::optional<T> value_;
};

}  // namespace vek::tree
