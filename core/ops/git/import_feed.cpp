/*
 * Runs a bounded producer and consumer over one queue: run() answers the items in order on its own
 * thread, and next() hands the answers out in that same order. Once the thread has started, the
 * two Git processes and the tree checker are used by it alone, while mu_ guards the queue, its
 * byte count, the hand-out position and the stop flag. One condition variable serves both
 * directions, for an answer that arrives and for room that opens.
 */
#include "core/ops/git/import_feed.hpp"

#include <unordered_set>

#include "core/error/unreachable.hpp"

namespace vek::git {

namespace {

// How far the thread reads ahead at most: commits, and bytes of contents held.
constexpr std::size_t kAheadCommits = 64;
// Tested before an item is read, so the total can pass it by one commit's contents: with 63 MiB
// held, a 10 MiB commit still comes in and makes 73.
constexpr std::size_t kAheadBytes = std::size_t{64} << 20;

// Submodule entries (160000) are left out: they name a commit of another repository, which
// cat-file need not find here.
bool is_content_mode(std::string_view mode) {
  return mode == "100644" || mode == "100664" || mode == "100755" || mode == "120000";
}

}  // namespace

Result<std::unique_ptr<CommitFeed>> CommitFeed::start(const std::filesystem::path& dir, DiffTreePairs pairs,
                                                      std::vector<FeedItem> items) {
  std::unique_ptr<CommitFeed> feed(new CommitFeed());
  auto batch = cat_file_start(dir);
  if (!batch) return std::unexpected(std::move(batch.error()));
  feed->cat_.emplace(std::move(*batch));
  auto stream = diff_tree_start(dir, std::move(pairs));
  if (!stream) return std::unexpected(std::move(stream.error()));
  feed->diff_ = std::move(*stream);
  feed->items_ = std::move(items);
  try {
    // The thread holds a plain pointer, which stays good when the unique_ptr moves to the caller.
    // Whatever run() reads must be set before this line.
    feed->thread_ = std::thread([f = feed.get()] { f->run(); });
  } catch (...) {
    return fail_msg("failed to spawn thread");
  }
  return feed;
}

CommitFeed::~CommitFeed() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CommitFeed::run() {
  for (const FeedItem& item : items_) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || (ready_.size() < kAheadCommits && ready_bytes_ < kAheadBytes); });
      if (stop_) return;
    }
    auto one = read_one(item);
    const bool failed = !one;
    {
      std::lock_guard lock(mu_);
      if (one) ready_bytes_ += one->bytes;
      ready_.push_back(std::move(one));
    }
    cv_.notify_all();
    // The failure is already queued, so next() reports it after the good answers that came before
    // it.
    if (failed) return;
  }
}

Result<FedCommit> CommitFeed::read_one(const FeedItem& item) {
  FedCommit out;
  if (!item.has_diff) {
    if (auto r = trees_.check(*cat_, item.sha, item.tree); !r) return std::unexpected(std::move(r.error()));
    return out;
  }
  auto diffs = diff_tree_read(*diff_, item.sha);
  if (!diffs) {
    // Git's diff stops at a tree it cannot read: that tree is named, when it is one.
    if (auto r = trees_.check(*cat_, item.sha, item.tree); !r) return std::unexpected(std::move(r.error()));
    return std::unexpected(std::move(diffs.error()));
  }
  // Every tree is checked before any of its entries is taken.
  TreeCheck::Trees new_trees;
  for (const auto& d : *diffs)
    if (d.tree && d.change) new_trees.emplace_back(d.path, d.change->second);
  if (auto r = trees_.check(*cat_, item.sha, item.tree, new_trees); !r) return std::unexpected(std::move(r.error()));
  std::vector<std::string> wanted;
  std::unordered_set<std::string> asked;
  // Two paths with the same contents share one object id, which is read and counted once.
  for (const auto& d : *diffs)
    if (!d.tree && d.change && is_content_mode(d.change->first) && asked.insert(d.change->second).second)
      wanted.push_back(d.change->second);
  auto read = cat_file_read_many(*cat_, wanted);
  if (!read) return std::unexpected(std::move(read.error()));
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    out.bytes += (*read)[i].size();
    out.blobs.emplace(wanted[i], std::make_shared<const Bytes>(std::move((*read)[i])));
  }
  out.diff = std::move(*diffs);
  return out;
}

Result<FedCommit> CommitFeed::next(std::string_view sha) {
  std::unique_lock lock(mu_);
  if (taken_ >= items_.size() || items_[taken_].sha != sha) VEK_UNREACHABLE("the import asked its feed out of step");
  ++taken_;
  // Nothing follows an error in the queue, so a caller that got one must not ask again: this wait
  // would not end.
  cv_.wait(lock, [&] { return !ready_.empty(); });
  Result<FedCommit> one = std::move(ready_.front());
  ready_.pop_front();
  if (one) ready_bytes_ -= one->bytes;
  lock.unlock();
  cv_.notify_all();
  return one;
}

}  // namespace vek::git
