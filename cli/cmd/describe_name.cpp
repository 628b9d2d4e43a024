// vek describe without -m: the working copy's name for a build (nearest tag, distance, the
// change it sits on, "-dirty").
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "core/ops/history/describe_name.hpp"
#include "core/repo/repo.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

Outcome describe_name(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto name = inspect::describe_working_copy(*repo);
  if (!name) return std::unexpected(Report::from(name.error()));
  const std::string label = inspect::describe_label(*name);
  if (!json) {
    // A tag's name may come from a peer: shown, never obeyed by the terminal.
    std::cout << ui::escape_controls(utf8::lossy(label)) << "\n";
    return 0;
  }
  std::cout << json_object({{"describe", json_string(label)},
                            {"tag", json_opt_string(name->tag)},
                            {"distance", json_u64(name->distance)},
                            {"bookmark", json_string(name->bookmark)},
                            {"change", json_string(name->change_id.to_hex())},
                            {"hash", json_hash(name->hash)},
                            {"dirty", json_bool(name->dirty)}})
            << "\n";
  return 0;
}

}  // namespace vek::cli
