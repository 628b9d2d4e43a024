#pragma once
// A repository on disk for the loaders of history-only states and checkpoints, and states
// built from real change records.
#include <filesystem>
#include <string>

#include "core/cbor/cbor.hpp"
#include "core/objects/change_codec.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/state_fixture.hpp"

namespace vek::testing {

class RepoFixture {
 public:
  RepoFixture() {
    std::filesystem::create_directories(tmp / ".vek" / "objects");
    std::filesystem::create_directories(tmp / ".vek" / "ops");
    write(tmp / ".vek" / "format", std::string(kFormat2));
    write(tmp / ".vek" / "workspace", "0123456789abcdef0123456789abcdef");
    auto r = Repo::open(tmp.path(), fs::posix());
    if (!r) throw std::runtime_error(r.error().to_string());
    repo_.emplace(std::move(*r));
    blobs_.emplace(*repo_);
  }
  // The blob source points at the repository held here.
  RepoFixture(const RepoFixture&) = delete;
  RepoFixture& operator=(const RepoFixture&) = delete;
  Repo& repo() { return *repo_; }
  // The repository as the loaders of stored graphs read it.
  BlobSource& blobs() { return *blobs_; }

  // Stores a change with its text blobs; returns its hash.
  Hash store_change(const Change& c) {
    std::vector<TextBlobItem> items;
    auto enc = objects::encode_change(c, objects::collecting_sink(items));
    for (auto& item : items) {
      auto h = repo().store_blob(item.content);
      if (!h) throw std::runtime_error(h.error().to_string());
    }
    auto h = repo().store.put(ObjectKind::Change, enc.bytes);
    if (!h) throw std::runtime_error(h.error().to_string());
    return *h;
  }

  // Applies a stored change to a full state with its texts and to a history-only state without.
  void apply_both(const Change& c, State& full, State& history) {
    Hash h = store_change(c);
    auto body = repo().store.get_typed(h, ObjectKind::Change);
    auto streamed = Change::decode_streamed(*body, h);
    if (!streamed) throw std::runtime_error(streamed.error().to_string());
    full.apply_change(h, c);
    history.apply_change(h, streamed->change, streamed->texts);
  }

 private:
  TempDir tmp;
  EnvVar home{"VEK_HOME", (tmp / "user").c_str()};
  std::optional<Repo> repo_;
  std::optional<RepoBlobSource> blobs_;
};

inline Bytes graph_bytes(const FileGraph& g) { return cbor::encode(g.encode()); }

}  // namespace vek::testing
