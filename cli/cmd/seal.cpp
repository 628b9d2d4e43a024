// vek seal: vouch for existing changes with the user's key, in seals of at most 4096 changes.
#include <filesystem>
#include <iostream>
#include <span>
#include <system_error>

#include "cli/display.hpp"
#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "core/attest/attestation.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/trust/seal.hpp"

namespace vek::cli {

namespace {

// The message's first line without its line end ("" for none).
std::string first_line(std::string_view message) {
  // Without a line feed, find returns npos and substr keeps the whole message. The carriage return
  // is cut separately, so "fix\r\nmore" gives "fix".
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

Outcome seal(const TextList& changes, bool json) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(IoError::from_errno(ec.value()).to_string());
  auto repo = Repo::open_resolved(cwd, fs::posix(), sync::open_options());
  if (!repo) return std::unexpected(Report::from(repo.error()));

  std::vector<Hash> chosen;
  if (!changes.empty()) {
    // Every name is resolved before the first seal is made, so a name that fails leaves nothing
    // half done.
    auto resolved = resolve_all(changes, *repo);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    chosen = std::move(*resolved);
  } else {
    // With no names given, the command takes all changes that trust::unsealed_changes reports.
    auto unsealed = trust::unsealed_changes(*repo);
    if (!unsealed) return std::unexpected(Report::from(unsealed.error()));
    chosen = std::move(*unsealed);
  }
  // Having nothing to seal is a success, so running the command twice in a row does no harm.
  if (chosen.empty()) {
    if (json) std::cout << "{\"sealed\":[]}\n";
    else std::cout << ui::success("Sealed") << " nothing to seal: every change you can authenticate already is\n";
    return 0;
  }

  std::vector<Hash> seals;
  const std::span<const Hash> all(chosen);
  // Each round takes the next full batch, and min shortens the last one. With the limit of 4096,
  // 5000 changes give two seals, of 4096 and 904. Without min, the last subspan would reach past
  // the end of the span.
  for (std::size_t at = 0; at < all.size(); at += SealBody::kMaxHashes) {
    const auto batch = all.subspan(at, std::min(SealBody::kMaxHashes, all.size() - at));
    auto made = trust::seal_changes(*repo, std::vector<Hash>(batch.begin(), batch.end()));
    // A failing batch ends the command at once, and the seals made in earlier rounds are not
    // undone here.
    if (!made) return std::unexpected(Report::from(made.error()));
    seals.push_back(*made);
  }

  if (json) {
    std::cout << json_object({{"sealed", json_hashes(chosen)}, {"seals", json_hashes(seals)}}) << "\n";
    return 0;
  }
  const auto plural = [](std::size_t n) { return n == 1 ? "" : "s"; };
  std::cout << ui::success("Sealed") << " " << chosen.size() << " change" << plural(chosen.size()) << " in "
            << seals.size() << " seal" << plural(seals.size()) << "; they travel with your next push\n";
  for (const Hash& h : chosen) {
    std::string subject;
    // The subject is only a help to the reader: a change that cannot be loaded is still listed by
    // its hash, with nothing after it. The seals are already made at this point, so this must not
    // turn into a failure.
    if (auto change = repo->store.load_change(h)) subject = ui::escape_controls(first_line(change->message));
    std::cout << "  " << ui::dim(h.to_hex_prefix(12)) << " " << subject << "\n";
  }
  return 0;
}

}  // namespace vek::cli
