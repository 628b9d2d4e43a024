/*
 * Prepares changes for display and turns the user's change specifiers into hashes. Both listing
 * helpers return one string per hash in input order, and both resolvers keep order and repeats.
 * The overload taking a repository only supplies a resolver and leaves the walk to the general
 * one.
 */
#include "cli/display.hpp"

#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/history/history.hpp"

namespace vek::cli {

std::vector<std::string> short_hash_tag(const std::vector<Hash>& hashes) {
  std::vector<std::string> out;
  out.reserve(hashes.size());
  for (const Hash& h : hashes) out.push_back(h.fmt_short());
  return out;
}

std::vector<std::string> head_line(const std::vector<Hash>& hashes, Repo& repo) {
  std::vector<std::string> out;
  out.reserve(hashes.size());
  for (const Hash& h : hashes) {
    std::string subject;
    // An unreadable header is not an error here: the subject stays empty and the hash is still
    // listed. Escaping keeps control characters in a message from reaching the terminal.
    if (auto change = repo.store.get_change_header(h)) subject = ui::escape_controls(ui::subject_line(change->message));
    out.push_back("  " + h.fmt_short() + " " + subject);
  }
  return out;
}

std::expected<std::vector<Hash>, Report> resolve_all(const std::vector<std::string>& specifiers,
                                                     const SpecifierResolver& resolve) {
  std::vector<Hash> out;
  for (const auto& text : specifiers) {
    auto h = resolve(text);
    if (!h) return std::unexpected(std::move(h.error()));
    out.push_back(*h);
  }
  return out;
}

std::expected<std::vector<Hash>, Report> resolve_all(const std::vector<std::string>& specifiers, Repo& repo) {
  // The return type is spelled out because the two returns have different types, so it could not
  // be deduced.
  return resolve_all(specifiers, [&repo](std::string_view text) -> std::expected<Hash, Report> {
    auto h = history::resolve_change(repo, text);
    if (!h) return std::unexpected(Report::from(h.error()));
    return *h;
  });
}

}  // namespace vek::cli
