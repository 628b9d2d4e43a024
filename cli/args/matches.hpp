#pragma once
// What the matcher found for one command level: every argument's values in command-line order
// (flags as "true"/"false", defaults filled in) and the chosen subcommand's own matches.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vek::cli::args {

struct Matches {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::string sub_name;
  std::unique_ptr<Matches> sub;

  bool has(std::string_view id) const { return values.find(id) != values.end(); }
  const std::vector<std::string>* get(std::string_view id) const {
    auto it = values.find(id);
    return it == values.end() ? nullptr : &it->second;
  }
  // Takes the chosen subcommand out, leaving none behind.
  std::optional<std::pair<std::string, std::unique_ptr<Matches>>> take_sub() {
    if (!sub) return std::nullopt;
    auto r = std::make_pair(std::move(sub_name), std::move(sub));
    sub_name.clear();
    return r;
  }
};

}  // namespace vek::cli::args
