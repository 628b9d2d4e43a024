/*
 * Compiles a glob pattern into a small program of nodes and matches paths against it.
 * Glob::compile has Compiler walk the pattern once by recursive descent, appending to prog_ and
 * classes_, then checks the finished program for a shape that a string comparison can answer.
 * Glob::matches takes that shortcut where it can and otherwise calls run, which advances a set of
 * program positions one code point at a time. A node continues at the next index unless a Split or
 * Jump names another, so nodes must be emitted in matching order.
 */
#include "core/util/glob.hpp"

#include "core/util/utf8.hpp"

namespace vek::glob {

class Compiler {
 public:
  Compiler(std::string_view p, Dialect d, Glob& g) : p_(p), cross_(d == Dialect::Crossing), braces_(cross_), g_(g) {}

  bool compile() {
    if (!sequence(0)) return false;
    if (pos_ != p_.size()) return false;  // a "}" or "," outside braces cannot reach here
    emit({Glob::Op::Match});
    return true;
  }

 private:
  using Node = Glob::Node;
  using Op = Glob::Op;

  // Returns the index and not a reference, because later nodes can reallocate prog_; branch
  // targets are patched through it once known.
  int emit(Node n) {
    g_.prog_.push_back(n);
    return static_cast<int>(g_.prog_.size()) - 1;
  }
  int here() const { return static_cast<int>(g_.prog_.size()); }

  bool at_component_start() const { return pos_ == 0 || p_[pos_ - 1] == '/'; }

  // One sequence up to the end, or (inside braces) up to "," or "}".
  bool sequence(int depth) {
    while (pos_ < p_.size()) {
      char ch = p_[pos_];
      // Stops on the separator without consuming it, so that alternatives() can tell a comma from
      // the closing brace. At depth 0 both are ordinary characters.
      if (depth > 0 && (ch == ',' || ch == '}')) return true;
      if (ch == '*') {
        std::size_t run = 0;
        while (pos_ + run < p_.size() && p_[pos_ + run] == '*') ++run;
        bool whole = run == 2 && depth == 0 && at_component_start() &&
                     (pos_ + 2 == p_.size() || p_[pos_ + 2] == '/');
        if (whole && pos_ + 2 == p_.size()) {
          if (pos_ == 0) {
            emit({Op::Star, true});  // "**": everything
          } else {
            // The Any demands one character, so "dir/" itself fails while "dir/x" matches.
            emit({Op::Any, true});  // "dir/**": something below dir
            emit({Op::Star, true});
          }
          pos_ += 2;
        } else if (whole) {
          // "**/": zero or more whole directories.
          int split = emit({Op::Split});
          g_.prog_[split].x = here();
          emit({Op::Star, true});
          emit({Op::Char, false, U'/'});
          g_.prog_[split].y = here();
          pos_ += 3;
        } else {
          emit({Op::Star, cross_});
          pos_ += run;
        }
      } else if (ch == '?') {
        emit({Op::Any, cross_});
        ++pos_;
      } else if (ch == '[') {
        if (!char_class()) return false;
      } else if (ch == '\\') {
        ++pos_;
        if (pos_ >= p_.size()) return false;
        emit({Op::Char, false, utf8::next(p_, pos_)});
      } else if (ch == '{' && braces_) {
        ++pos_;
        if (!alternatives(depth + 1)) return false;
      } else {
        emit({Op::Char, false, utf8::next(p_, pos_)});
      }
    }
    return depth == 0;  // the pattern ended inside braces
  }

  // After "{": alternatives separated by ",", up to the matching "}". Each alternative but
  // the last is entered through a split whose other branch tries the next one.
  bool alternatives(int depth) {
    // "{a,b}" at the start becomes 0 Split(1,3), 1 Char a, 2 Jump 6, 3 Split(4,4), 4 Char b, 5
    // Jump 6. The jumps wait in to_end because the index after the last alternative is unknown
    // until the closing brace.
    std::vector<int> to_end;
    int pending_split = -1;
    while (true) {
      int split = emit({Op::Split});
      g_.prog_[split].x = here();
      if (pending_split >= 0) g_.prog_[pending_split].y = split;
      if (!sequence(depth)) return false;
      if (pos_ >= p_.size()) return false;
      to_end.push_back(emit({Op::Jump}));
      pending_split = split;
      if (p_[pos_++] == '}') break;
    }
    // The last split has nothing else to try: both its branches enter its alternative.
    g_.prog_[pending_split].y = g_.prog_[pending_split].x;
    for (int j : to_end) g_.prog_[j].x = here();
    return true;
  }

  bool char_class() {
    Glob::Class cls;
    ++pos_;  // "["
    if (pos_ < p_.size() && (p_[pos_] == '!' || p_[pos_] == '^')) {
      cls.negated = true;
      ++pos_;
    }
    bool first = true;
    while (true) {
      if (pos_ >= p_.size()) return false;
      // "]" closes the class only after a first member, so "[]a]" holds "]" and "a", and "[]"
      // alone is unclosed.
      if (p_[pos_] == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      char32_t lo;
      if (!member(lo)) return false;
      char32_t hi = lo;
      // A hyphen right before "]" is a member of its own: "[a-]" holds "a" and "-".
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        if (!member(hi)) return false;
      }
      // Reversed bounds are accepted: "[z-a]" is stored as a to z, since class_matches needs the
      // lower bound first.
      if (hi < lo) std::swap(lo, hi);
      cls.ranges.emplace_back(lo, hi);
    }
    g_.classes_.push_back(std::move(cls));
    emit({Op::Class, cross_, 0, static_cast<int>(g_.classes_.size()) - 1});
    return true;
  }

  bool member(char32_t& out) {
    if (p_[pos_] == '\\') {
      ++pos_;
      if (pos_ >= p_.size()) return false;
    }
    out = utf8::next(p_, pos_);
    return true;
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  // Must stay declared before braces_, whose initializer reads it.
  bool cross_;
  bool braces_;
  Glob& g_;
};

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::optional<Glob> Glob::compile(std::string_view pattern, Dialect dialect) {
  Glob g;
  g.pattern_ = std::string(pattern);
  Compiler c(pattern, dialect, g);
  if (!c.compile()) return std::nullopt;

  // Recognise the common shapes so that most paths are matched by one comparison.
  auto only_chars = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (g.prog_[i].op != Op::Char) return false;
    return true;
  };
  auto text_of = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) utf8::append(s, g.prog_[i].c);
    return s;
  };
  std::size_t n = g.prog_.size() - 1;  // without Match
  // For an empty pattern n is 0, which gives a Literal of empty text that matches only the empty
  // path.
  if (only_chars(0, n)) {
    g.shape_ = Shape::Literal;
    g.literal_ = text_of(0, n);
  } else if (n >= 1 && g.prog_[0].op == Op::Star && only_chars(1, n)) {
    // "*.o" compiles to Star, ".", "o" and becomes a Suffix with ".o"; a lone "*" lands here too,
    // with an empty literal.
    g.shape_ = Shape::Suffix;
    g.star_crosses_ = g.prog_[0].cross;
    g.literal_ = text_of(1, n);
  } else if (n >= 1 && g.prog_[n - 1].op == Op::Star && only_chars(0, n - 1)) {
    g.shape_ = Shape::Prefix;
    g.star_crosses_ = g.prog_[n - 1].cross;
    g.literal_ = text_of(0, n - 1);
  }
  return g;
}

bool Glob::class_matches(const Class& cls, char32_t c) const {
  bool in = false;
  for (const auto& [lo, hi] : cls.ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != cls.negated;
}

bool Glob::matches(std::string_view path) const {
  // The fast shapes compare bytes; a path with invalid UTF-8 takes the general route so
  // that it is judged by code points like everything else.
  auto valid_ascii = [](std::string_view s) {
    for (char ch : s)
      if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
  };
  switch (shape_) {
    case Shape::Literal:
      if (valid_ascii(path) || path == literal_) return path == literal_;
      break;
    case Shape::Suffix:
      if (valid_ascii(path)) {
        if (path.size() < literal_.size() || !path.ends_with(literal_)) return false;
        // With "*.o" in the Component dialect, "src/a.o" leaves "src/a" for the star, and its
        // slash refuses the match.
        return star_crosses_ || path.substr(0, path.size() - literal_.size()).find('/') == std::string_view::npos;
      }
      break;
    case Shape::Prefix:
      if (valid_ascii(path)) {
        if (!path.starts_with(literal_)) return false;
        return star_crosses_ || path.substr(literal_.size()).find('/') == std::string_view::npos;
      }
      break;
    case Shape::General:
      break;
  }
  return run(path);
}

bool Glob::run(std::string_view path) const {
  // Thompson simulation: a set of program counters per input position, each added at
  // most once, so the cost is bounded by path length times program length.
  const int n = static_cast<int>(prog_.size());
  std::vector<int> cur, next, stack;
  // mark[pc] == gen means pc was already reached for the set being built, so raising gen clears
  // all marks at once. gen starts at 1 so that the zeroed marks count as unset.
  std::vector<std::uint32_t> mark(n, 0);
  std::uint32_t gen = 1;
  cur.reserve(n);
  next.reserve(n);

  // Follows Split, Jump and the empty match of Star without consuming input, so a set holds only
  // Match and nodes that take a character.
  auto add = [&](std::vector<int>& set, int start) {
    stack.push_back(start);
    while (!stack.empty()) {
      int pc = stack.back();
      stack.pop_back();
      if (mark[pc] == gen) continue;
      mark[pc] = gen;
      const Node& node = prog_[pc];
      switch (node.op) {
        case Op::Split:
          stack.push_back(node.y);
          stack.push_back(node.x);
          break;
        case Op::Jump:
          stack.push_back(node.x);
          break;
        case Op::Star:
          set.push_back(pc);
          stack.push_back(pc + 1);
          break;
        default:
          set.push_back(pc);
      }
    }
  };

  add(cur, 0);
  std::size_t pos = 0;
  while (pos < path.size()) {
    char32_t c = utf8::next(path, pos);
    ++gen;
    next.clear();
    for (int pc : cur) {
      const Node& node = prog_[pc];
      switch (node.op) {
        case Op::Char:
          if (node.c == c) add(next, pc + 1);
          break;
        case Op::Any:
          if (node.cross || c != U'/') add(next, pc + 1);
          break;
        case Op::Class:
          // The slash test is separate from the class, so "[!a]" in the Component dialect does not
          // take "/" although the negation admits it.
          if ((node.cross || c != U'/') && class_matches(classes_[node.x], c)) add(next, pc + 1);
          break;
        case Op::Star:
          // Adding the star's own index keeps it for further characters; add() also enters pc + 1,
          // the way out.
          if (node.cross || c != U'/') add(next, pc);
          break;
        default:
          break;
      }
    }
    std::swap(cur, next);
    if (cur.empty()) return false;
  }
  // Match takes no character and drops out at the next one, so finding it here means the whole
  // path was used.
  for (int pc : cur)
    if (prog_[pc].op == Op::Match) return true;
  return false;
}

}  // namespace vek::glob
