#pragma once
// Texts a checkout takes out of the working copy, kept in the workspace's index by the graph
// key and digest its manifest recorded for them. Checking out an older state and coming back
// then moves the files back instead of building their graphs from history.
//
// Each file is named "<graph key>-<digest>" (both hex) and is taken only when its bytes hash to
// that digest, so a damaged or changed one is only passed over. Only what the latest checkout
// set aside stays: the rest goes when it finishes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vek {
class Repo;
}
namespace vek::fs {
class FileSystem;
}

namespace vek::checkout {

class SetAside {
 public:
  SetAside(fs::FileSystem& files, std::filesystem::path dir) : files_(files), dir_(std::move(dir)) {}
  // `.vek/index/set-aside-<workspace id>`.
  static std::filesystem::path dir_of(const Repo& repo);

  const std::filesystem::path& dir() const { return dir_; }

  // Moves the working-copy file at `full` in (a rename); false when it could not be, and the
  // file is then where it was.
  bool move_in(const std::string& full, std::string_view key, std::string_view digest);
  // Copies it in, leaving it where it is (a file about to be written over in place). A copy
  // costs a write where a move costs none: one checkout copies at most kCopyBudget bytes.
  bool copy_in(const std::string& full, std::string_view key, std::string_view digest);
  static constexpr std::uint64_t kCopyBudget = std::uint64_t{64} << 20;
  static constexpr std::uint64_t kWindow = std::uint64_t{1} << 20;  // copied a piece at a time

  struct Found {
    std::string full;    // the kept file
    std::string digest;  // hex, from its name: what its bytes must hash to
  };
  // The file kept for the graph key, if any; its bytes are the caller's to check.
  std::optional<Found> find(std::string_view key);
  // The file for the key was used (or found wanting): it is removed and no longer here.
  void taken(std::string_view key);
  // The file for the key was moved out into the working copy: nothing is left to remove.
  void moved_out(std::string_view key);

  // Removes what was here before this checkout and was not taken or set aside again.
  void trim();

 private:
  void list();
  bool ensure_dir();
  std::string name(std::string_view key, std::string_view digest) const;

  fs::FileSystem& files_;
  std::filesystem::path dir_;
  bool listed_ = false;
  bool made_ = false;
  std::uint64_t copied_ = 0;
  std::unordered_map<std::string, std::string> digests_;  // key -> digest, of the files here
  std::unordered_set<std::string> fresh_;                  // names set aside by this checkout
};

}  // namespace vek::checkout
