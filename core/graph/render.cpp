#include "core/graph/render.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vek::lines {
namespace {

std::string num(std::size_t n) { return std::to_string(n); }

// Below this many lines the text grows as it is written.
constexpr std::size_t kSizedFromAtoms = 4096;
// Room for one conflict marker line, its change label and the newline a side may lack.
constexpr std::size_t kMarkerBytes = 160;

class Renderer {
 public:
  Renderer(const FileGraph& g, const LabelSource& label) : g_(g), label_(label) {}

  void line(const AtomId& id) {
    const Atom* a = g_.atom(id);
    if (a == nullptr || !a->text) return;
    append(out_, a->text->text());
  }
  void lines(const std::vector<AtomId>& ids) {
    for (const auto& id : ids) line(id);
  }
  void end_line() {
    if (!out_.empty() && out_.back() != '\n') out_.push_back('\n');
  }
  void text(std::string_view s) { append(out_, as_bytes(s)); }
  std::string label_of(const std::vector<AtomId>& ids) const {
    return ids.empty() ? std::string() : label_(ids.front().change);
  }
  std::string deleter_label(const std::vector<AtomId>& deleted) const {
    if (deleted.empty()) return {};
    const Atom* a = g_.atom(deleted.front());
    if (a == nullptr || a->deleters.empty()) return {};
    return label_(a->deleters.front());
  }
  Bytes take() { return std::move(out_); }

  // A long file's text is sized first: grown by doubling, it ended in a buffer up to twice its
  // size and held the last two at once while it grew. Conflict markers take a little more.
  void reserve_for(std::span<const Section> sections) {
    std::size_t atoms = 0;
    for (const auto& s : sections) atoms += s.run.size() + s.deleted.size() + s.other.size();
    for (const auto& s : sections)
      for (const auto& side : s.sides) atoms += side.size();
    if (atoms < kSizedFromAtoms) return;
    std::size_t bytes = 0;
    auto add = [&](const std::vector<AtomId>& ids) {
      for (const auto& id : ids)
        if (const Atom* a = g_.atom(id); a != nullptr && a->text) bytes += a->text->text().size();
    };
    for (const auto& s : sections) {
      add(s.run);
      add(s.deleted);
      add(s.other);
      for (const auto& side : s.sides) add(side);
      if (!s.is_run()) bytes += kMarkerBytes * (s.sides.size() + 2);
    }
    out_.reserve(bytes);
  }

 private:
  const FileGraph& g_;
  const LabelSource& label_;
  Bytes out_;
};

}  // namespace

Bytes render(const FileGraph& g, std::span<const Section> sections, const LabelSource& label) {
  // A file without conflicts (nearly every one) is its lines' texts one after another: each
  // line's atom is looked up once, and the text is written into a buffer of its exact size.
  // Grown by doubling, a short file's text was copied at each step into fresh pages; sized by
  // a pass of lookups, a long one's looked every line up twice.
  if (std::ranges::all_of(sections, [](const Section& s) { return s.is_run(); })) {
    std::size_t lines = 0;
    for (const auto& s : sections) lines += s.run.size();
    std::vector<ByteView> texts;
    texts.reserve(lines);
    std::size_t bytes = 0;
    for (const auto& s : sections)
      for (const auto& id : s.run)
        if (const Atom* a = g.atom(id); a != nullptr && a->text) {
          texts.push_back(a->text->text());
          bytes += texts.back().size();
        }
    Bytes out;
    out.reserve(bytes);
    for (const ByteView text : texts) append(out, text);
    return out;
  }
  std::size_t m = 0;
  for (const auto& s : sections)
    if (!s.is_run()) ++m;
  Renderer r(g, label);
  r.reserve_for(sections);
  std::size_t k = 0;
  for (const auto& s : sections) {
    switch (s.kind) {
      case Section::Kind::Run:
        r.lines(s.run);
        break;
      case Section::Kind::Conflict: {
        ++k;
        const std::size_t n = s.sides.size();
        for (std::size_t i = 0; i < n; ++i) {
          r.end_line();
          r.text(std::string(i == 0 ? "<<<<<<<" : "=======") + " vek conflict " + num(k) + " of " + num(m) +
                 ", side " + num(i + 1) + " of " + num(n) + ": change " + r.label_of(s.sides[i]) + "\n");
          r.lines(s.sides[i]);
        }
        r.end_line();
        r.text(">>>>>>> vek conflict " + num(k) + " of " + num(m) + " end\n");
        break;
      }
      case Section::Kind::DeleteConflict:
        ++k;
        r.end_line();
        r.text("<<<<<<< vek conflict " + num(k) + " of " + num(m) + ", side 1 of 2: deleted by change " +
               r.deleter_label(s.deleted) + "\n-------\n");
        r.lines(s.deleted);
        r.end_line();
        r.text("======= vek conflict " + num(k) + " of " + num(m) + ", side 2 of 2: change " + r.label_of(s.other) + "\n");
        r.lines(s.other);
        r.end_line();
        r.text(">>>>>>> vek conflict " + num(k) + " of " + num(m) + " end\n");
        break;
    }
  }
  return r.take();
}

}  // namespace vek::lines
