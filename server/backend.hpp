#pragma once
// The repository side of the server: how it opens repositories, decides who may push and hears
// of applied pushes, and the state every request shares (the back end and the lock map).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/protocol/messages.hpp"
#include "core/repo/repo.hpp"
#include "server/types.hpp"

namespace vek::server {

// Used from many worker threads at once: every operation is const.
class Backend {
 public:
  virtual ~Backend() = default;
  [[nodiscard]] virtual std::expected<Repo, Failure> open(std::string_view name) const = 0;
  [[nodiscard]] virtual std::expected<void, Failure> authorize(std::string_view name, bool is_push,
                                                               const Headers& headers) const = 0;
  virtual void after_push(std::string_view name, const std::vector<PushResult>& results,
                          const Headers& headers) const = 0;
  virtual std::optional<std::string> default_bookmark(std::string_view name) const = 0;
};

// Every repository in a subdirectory of one root: repository NAME is `root/NAME`.
// The lock that orders a repository's writes in this server, by name.
using LockOf = std::function<std::shared_ptr<std::mutex>(std::string_view name)>;

class DirectoryBackend final : public Backend {
 public:
  // `lock_of`, when given, is taken while a format-1 repository is opened (and so upgraded):
  // the upgrade rewrites the operation log, which no push or checkpoint may meet half done.
  DirectoryBackend(std::filesystem::path root, std::vector<std::string> tokens, LockOf lock_of = {},
                   OpenOptions options = {})
      : root_(std::move(root)), tokens_(std::move(tokens)), lock_of_(std::move(lock_of)), options_(std::move(options)) {}
  std::expected<Repo, Failure> open(std::string_view name) const override;
  std::expected<void, Failure> authorize(std::string_view name, bool is_push, const Headers& headers) const override;
  void after_push(std::string_view name, const std::vector<PushResult>& results, const Headers& headers) const override;
  std::optional<std::string> default_bookmark(std::string_view name) const override;

 private:
  std::filesystem::path root_;
  std::vector<std::string> tokens_;
  LockOf lock_of_;
  OpenOptions options_;
};

// Names a repository may have: not empty, no leading ".", only ASCII letters, digits, "-", "."
// and "_" (so never a path of more than one segment, nor one that climbs).
bool valid_repo_name(std::string_view name);
std::expected<Repo, Failure> open_repository(const std::filesystem::path& root, std::string_view name,
                                             const LockOf& lock_of = {}, const OpenOptions& options = {});
// Push needs "Bearer TOKEN" naming one of `tokens` (when there are any). Every configured token
// is compared, each in time that does not depend on where the bytes differ.
std::expected<void, Failure> authorize(const std::vector<std::string>& tokens, bool is_push, const Headers& headers);

struct ServerState {
  std::unique_ptr<Backend> backend;
  std::mutex locks_mutex;
  // One entry per repository name that ever took a lock; only names `open` accepted get here.
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks;
};

// The shared lock of `name`, made on first use; the caller locks it.
std::shared_ptr<std::mutex> repo_lock(ServerState& state, std::string_view name);

}  // namespace vek::server
