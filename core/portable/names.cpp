/*
 * Finds paths that clash once lower-cased or that break Windows naming rules, and turns them into
 * messages. Collisions come from sorting all paths and their directory prefixes and looking each
 * up by its lower-case form; naming rules are tested on one component at a time. The flags choose
 * which of the two checks run. The overloads for strings only build views and pass them on, so the
 * strings must outlive the call. A separate test on URL text looks for three loopback spellings.
 */
#include "core/portable/names.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_map>

namespace vek::portable {

namespace {

constexpr std::string_view kBadCharacter = "contains a character Windows does not allow in names";
constexpr std::string_view kTrailingDot = "a name ending in a dot or space cannot be created on Windows";
constexpr std::string_view kReservedName = "a reserved device name on Windows";

// The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
// count as below 0x20. "/" is not in the list because the path has been split at it.
bool is_forbidden_char(unsigned char c) {
  return c < 0x20 || std::string_view("\"*:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_reserved_device(std::string_view component) {
  // Only the part before the first dot counts, so "nul.tar.gz" gives "nul" and is reserved.
  // "COM10" has five characters and passes, as does "COM0", whose digit is outside 1 to 9.
  std::string_view stem = component.substr(0, component.find('.'));
  if (stem.empty() || stem.size() > 4) return false;
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

std::optional<std::string_view> component_problem(std::string_view component) {
  for (char c : component)
    if (is_forbidden_char(static_cast<unsigned char>(c))) return kBadCharacter;
  // This comes before the device test, so "aux." is reported for its dot. An empty component, as
  // in "a//b", breaks no rule.
  if (!component.empty() && (component.back() == '.' || component.back() == ' ')) return kTrailingDot;
  if (is_reserved_device(component)) return kReservedName;
  return std::nullopt;
}

std::vector<std::string_view> views(std::span<const std::string> paths) {
  return {paths.begin(), paths.end()};
}

}  // namespace

std::string lower_case(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string back;
    u.toUTF8String(back);
    // Invalid UTF-8 comes back with U+FFFD in it; lower-casing that would make unrelated
    // names look alike, so such a text keeps its bytes and gets only ASCII lower case.
    if (back == text) {
      std::string out;
      // The root locale keeps the result independent of the user's language; Turkish rules, for
      // one, map "I" to a dotless letter.
      u.toLower(icu::Locale::getRoot()).toUTF8String(out);
      return out;
    }
  }
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string_view> name_problem(std::string_view path) {
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = path.find('/', pos);
    // For "src/aux.c" the first round tests "src" and the second, which finds no further slash,
    // tests "aux.c" and reports the reserved name.
    std::string_view component = path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
    if (auto problem = component_problem(component)) return problem;
    if (slash == std::string_view::npos) return std::nullopt;
    pos = slash + 1;
  }
}

std::vector<std::pair<std::string, std::string>> case_collisions(std::span<const std::string_view> paths) {
  std::vector<std::string_view> names;
  for (std::string_view path : paths) {
    // Adds each directory above the path: "a/b/c" gives "a" and "a/b" here, then the whole path
    // below.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      names.push_back(path.substr(0, slash));
    names.push_back(path);
  }
  // Sorting makes the first spelling the bytewise smallest, whatever the input order. Removing
  // duplicates keeps a directory shared by many files from being compared with itself.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_map<std::string, std::string_view> first_by_lower;
  for (std::string_view name : names) {
    // The map keeps the first spelling for good, so "README", "Readme" and "readme" give two
    // pairs, both starting with "README".
    auto [it, inserted] = first_by_lower.try_emplace(lower_case(name), name);
    if (!inserted && it->second != name) out.emplace_back(std::string(it->second), std::string(name));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> case_collisions(std::span<const std::string> paths) {
  auto v = views(paths);
  return case_collisions(std::span<const std::string_view>(v));
}

std::vector<std::string> problems(const FileSystemFlags& flags, std::span<const std::string_view> paths) {
  std::vector<std::string> out;
  if (flags.case_insensitive) {
    for (const auto& [first, other] : case_collisions(paths))
      out.push_back(first + " and " + other + " differ only in case; one will hide the other");
  }
  if (flags.windows_names) {
    // Each path is tested whole, so a bad directory name is reported again for every listed path
    // below it, unlike a collision.
    for (std::string_view path : paths) {
      if (auto problem = name_problem(path)) {
        std::string text(path);
        text += ": ";
        text += *problem;
        out.push_back(std::move(text));
      }
    }
  }
  return out;
}

std::vector<std::string> problems(const FileSystemFlags& flags, std::span<const std::string> paths) {
  auto v = views(paths);
  return problems(flags, std::span<const std::string_view>(v));
}

bool is_loopback_url(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme_end + 3);
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    // A matching start is not enough: in "localhost2/x" the next character is "2", so the host is
    // refused. The size is compared first, so that the index stays inside the text.
    if (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/') return true;
  }
  return false;
}

}  // namespace vek::portable
