#pragma once
// Glob patterns over "/"-separated relative paths, compiled once and matched in time
// proportional to (path length x pattern length): patterns come from files in the working
// copy, so no pattern may make matching explode.
//
// Two dialects share the engine:
//  - Component: "*" and "?" stop at "/" (ignore files). Braces are ordinary characters.
//  - Crossing: "*" and "?" also match "/" (attribute files); braces hold alternatives.
// In both, "**" as a whole component matches zero or more directories ("**/x", "a/**/b"),
// a trailing "/**" matches everything below, "[...]" is a class ("!" or "^" negates,
// ranges with "-"), and a backslash escapes the next character. Matching is case-sensitive
// and by Unicode code point; invalid UTF-8 counts as U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vek::glob {

enum class Dialect : std::uint8_t { Component, Crossing };

// `text` with every character the dialects give a meaning ("*", "?", "[", "]", "{", "}", ",",
// "\\") escaped, so that it matches only itself: for joining a literal prefix to a pattern.
std::string escape(std::string_view text);

class Glob {
 public:
  // None when the pattern does not compile: an unclosed "[" or "{", or a trailing "\".
  [[nodiscard]] static std::optional<Glob> compile(std::string_view pattern, Dialect dialect);

  // True when the whole path matches.
  bool matches(std::string_view path) const;

  const std::string& pattern() const { return pattern_; }

 private:
  enum class Op : std::uint8_t { Char, Any, Class, Star, Split, Jump, Match };
  struct Node {
    Op op;
    bool cross = false;  // Any/Class/Star: may match "/"
    char32_t c = 0;      // Char
    int x = 0, y = 0;    // Split targets; Jump target in x; Class index in x
  };
  struct Class {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  enum class Shape : std::uint8_t { General, Literal, Suffix, Prefix };

  friend class Compiler;
  bool class_matches(const Class& cls, char32_t c) const;
  bool run(std::string_view path) const;

  std::string pattern_;
  std::vector<Node> prog_;
  std::vector<Class> classes_;
  Shape shape_ = Shape::General;
  bool star_crosses_ = false;  // Suffix/Prefix: whether the star may match "/"
  std::string literal_;        // Literal/Suffix/Prefix: the fixed text
};

}  // namespace vek::glob
