#pragma once
// Attributes of working-copy paths from ".vekattributes" files: text or binary, the line
// ending to write, lockable, not compressible.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/bytes.hpp"
#include "core/util/glob.hpp"

namespace vek {

struct AttributeWord {
  std::string name;
  std::optional<std::string> value;  // the text after the first "=", when there is one
};

struct AttributeRule {
  glob::Glob glob;  // over paths relative to the working-copy root, "*" crossing "/"
  std::vector<AttributeWord> words;
};

struct AttributeRules {
  std::vector<AttributeRule> rules;

  // Appends the rules of one attribute file's decoded text; `dir` is the file's directory
  // relative to the root ("" for the root). Lines that do not compile are skipped.
  static void parse(AttributeRules& rules, std::string_view dir, std::string_view text);
};

struct Attributes {
  enum Binary : std::uint8_t { Text = 0, IsBinary = 1, Undecided = 2 };
  enum Eol : std::uint8_t { Lf = 0, Crlf = 1, Unset = 2 };

  bool nocompress = false;
  bool lockable = false;
  std::uint8_t binary = Undecided;
  std::uint8_t eol = Unset;

  // Every matching rule in list order applies its words in order; later words win.
  static Attributes for_path(const AttributeRules& rules, std::string_view path);
  bool operator==(const Attributes&) const = default;
};

namespace repo {

inline constexpr std::string_view kAttributesName = ".vekattributes";

// ".vekattributes" itself, or any path ending in "/.vekattributes" (bytewise).
bool is_attribute_file(std::string_view path);

// The rules of the attribute files among (path, content) pairs: a later pair with the same
// path replaces an earlier one; the root's file first, then by depth, then bytewise path.
AttributeRules load_attribute_files(std::span<const std::pair<std::string, Bytes>> entries);

// How many of the paths name attribute files.
std::size_t count_attribute_files(std::span<const std::string> paths);

}  // namespace repo

}  // namespace vek
