#include "core/diff/myers.hpp"

#include <algorithm>

#include "core/error/unreachable.hpp"

namespace vek::diff {
namespace {

using I = std::ptrdiff_t;

struct Box {
  I a0, a1, b0, b1;  // the old items [a0, a1) against the new items [b0, b1)
};

struct Snake {
  I x0, y0, x1, y1;
};

class Myers {
 public:
  Myers(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) : a_(a), b_(b) {
    const std::size_t cap = a.size() + b.size() + 3;
    vf_.assign(cap, 0);
    vb_.assign(cap, 0);
  }

  std::vector<EqualRun> run() {
    std::vector<Box> todo{{0, static_cast<I>(a_.size()), 0, static_cast<I>(b_.size())}};
    while (!todo.empty()) {
      Box bx = todo.back();
      todo.pop_back();
      // Common prefix and suffix are matched as they are.
      I p = 0;
      while (bx.a0 + p < bx.a1 && bx.b0 + p < bx.b1 && a_[bx.a0 + p] == b_[bx.b0 + p]) ++p;
      if (p > 0) emit(bx.a0, bx.b0, p);
      bx.a0 += p;
      bx.b0 += p;
      I s = 0;
      while (bx.a1 - s > bx.a0 && bx.b1 - s > bx.b0 && a_[bx.a1 - s - 1] == b_[bx.b1 - s - 1]) ++s;
      if (s > 0) emit(bx.a1 - s, bx.b1 - s, s);
      bx.a1 -= s;
      bx.b1 -= s;
      if (bx.a0 == bx.a1 || bx.b0 == bx.b1) continue;  // only deletions or only insertions left
      Snake sn = middle_snake(bx);
      if (sn.x1 > sn.x0) emit(sn.x0, sn.y0, sn.x1 - sn.x0);
      todo.push_back({sn.x1, bx.a1, sn.y1, bx.b1});
      todo.push_back({bx.a0, sn.x0, bx.b0, sn.y0});
    }
    std::sort(runs_.begin(), runs_.end(), [](const EqualRun& x, const EqualRun& y) { return x.a < y.a; });
    std::vector<EqualRun> merged;
    for (const auto& r : runs_) {
      if (!merged.empty() && merged.back().a + merged.back().len == r.a && merged.back().b + merged.back().len == r.b)
        merged.back().len += r.len;
      else
        merged.push_back(r);
    }
    return merged;
  }

 private:
  void emit(I a, I b, I len) {
    runs_.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(len)});
  }

  // The middle snake of a box whose first and last items differ on both sides. Forward paths
  // run from (a0, b0), backward paths from (a1, b1) in reversed coordinates; diagonal k is
  // x - y relative to the box.
  Snake middle_snake(const Box& bx) {
    const I n = bx.a1 - bx.a0, m = bx.b1 - bx.b0;
    const I delta = n - m;
    const bool odd = (delta & 1) != 0;
    const I dmax = (n + m + 1) / 2;
    const I off = dmax + 1;
    auto A = [&](I x) { return a_[bx.a0 + x]; };
    auto B = [&](I y) { return b_[bx.b0 + y]; };
    vf_[off + 1] = 0;
    vb_[off + 1] = 0;
    for (I d = 0; d <= dmax; ++d) {
      for (I k = -d; k <= d; k += 2) {
        I x = (k == -d || (k != d && vf_[off + k - 1] < vf_[off + k + 1])) ? vf_[off + k + 1] : vf_[off + k - 1] + 1;
        I y = x - k;
        const I xs = x, ys = y;
        while (x < n && y < m && A(x) == B(y)) ++x, ++y;
        vf_[off + k] = x;
        const I kb = delta - k;  // the same diagonal as seen backward
        if (odd && kb >= -(d - 1) && kb <= d - 1 && x + vb_[off + kb] >= n)
          return {bx.a0 + xs, bx.b0 + ys, bx.a0 + x, bx.b0 + y};
      }
      for (I k = -d; k <= d; k += 2) {
        I x = (k == -d || (k != d && vb_[off + k - 1] < vb_[off + k + 1])) ? vb_[off + k + 1] : vb_[off + k - 1] + 1;
        I y = x - k;
        const I xs = x, ys = y;
        while (x < n && y < m && A(n - 1 - x) == B(m - 1 - y)) ++x, ++y;
        vb_[off + k] = x;
        const I kf = delta - k;
        if (!odd && kf >= -d && kf <= d && x + vf_[off + kf] >= n)
          return {bx.a0 + n - x, bx.b0 + m - y, bx.a0 + n - xs, bx.b0 + m - ys};
      }
    }
    VEK_UNREACHABLE("a shortest edit script is never longer than n + m");
  }

  std::span<const std::uint32_t> a_, b_;
  std::vector<I> vf_, vb_;
  std::vector<EqualRun> runs_;
};

}  // namespace

std::vector<EqualRun> myers(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  return Myers(a, b).run();
}

}  // namespace vek::diff
