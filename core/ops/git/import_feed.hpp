#pragma once
// What Git tells the import about each commit, read ahead on a thread of its own while the import
// builds the commits before: the commit's diff against its base's commit, its trees checked, and
// the contents of the files the diff names. The import then waits on Git only when it runs ahead
// of this thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error/error.hpp"
#include "core/ops/git/readers.hpp"
#include "core/ops/git/tree_check.hpp"
#include "core/util/bytes.hpp"

namespace vek::git {

struct FeedItem {
  std::string sha;
  std::string tree;
  bool has_diff = false;  // a commit with parents: its pair was given to `git diff-tree`
};

struct FedCommit {
  std::vector<DiffTreeEntry> diff;
  // Git's contents of the files the diff names, by object id.
  std::unordered_map<std::string, std::shared_ptr<const Bytes>> blobs;
  std::size_t bytes = 0;
};

class CommitFeed {
 public:
  // Starts `git diff-tree --stdin` on PAIRS and `git cat-file --batch` in DIR, and the thread
  // that reads what the ITEMS (in the pairs' order) need.
  [[nodiscard]] static Result<std::unique_ptr<CommitFeed>> start(const std::filesystem::path& dir,
                                                                 DiffTreePairs pairs, std::vector<FeedItem> items);
  CommitFeed(const CommitFeed&) = delete;
  CommitFeed& operator=(const CommitFeed&) = delete;
  // Stops the thread after the item it is on and waits for it.
  ~CommitFeed();

  // The next item's answer, which must be for SHA; waits until the thread has it. An error ends
  // the feed: it is the first failure met, a tree that no path can hold among them.
  [[nodiscard]] Result<FedCommit> next(std::string_view sha);

 private:
  CommitFeed() = default;
  void run();
  Result<FedCommit> read_one(const FeedItem& item);

  std::unique_ptr<DiffTreeStream> diff_;
  std::optional<CatFileBatch> cat_;
  TreeCheck trees_;
  std::vector<FeedItem> items_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<FedCommit>> ready_;
  std::size_t ready_bytes_ = 0;
  std::size_t taken_ = 0;  // items handed out
  bool stop_ = false;
};

}  // namespace vek::git
