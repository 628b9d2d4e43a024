#pragma once
// A pack's index searched where it lies: the file is checked whole once when the store opens,
// then every lookup is a binary search over its bytes. Building a table of every entry cost
// each command a copy of the file and a table of the same size, most of it never looked at.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "core/error/io_error.hpp"
#include "core/fs/fs.hpp"
#include "core/hash/hash.hpp"
#include "core/store/pack_format.hpp"

namespace vek::store {

// Runs every check `decode_pack_index` runs, in the same order and with the same messages,
// without building anything; the number of entries.
[[nodiscard]] std::expected<std::size_t, std::string> check_pack_index(ByteView file, std::uint64_t pack_size);

class PackIndex {
 public:
  // Failures: reading the file (an IoError), or a check (its message).
  struct LoadError {
    std::optional<IoError> io;
    std::string check;
  };

  PackIndex() = default;
  PackIndex(PackIndex&&) noexcept = default;
  PackIndex& operator=(PackIndex&&) noexcept = default;

  // Takes over bytes already read, after checking them against the pack's size.
  [[nodiscard]] static std::expected<PackIndex, std::string> from_bytes(Bytes bytes, std::uint64_t pack_size);
  // Maps the file read-only through `fs` (which may read it instead) and checks it.
  [[nodiscard]] static std::expected<PackIndex, LoadError> map_file(fs::FileSystem& fs, const std::filesystem::path& path,
                                                                    std::uint64_t pack_size);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Entry `i` < size(), decoded from the file's bytes.
  PackEntry operator[](std::size_t i) const;
  Hash hash_at(std::size_t i) const;
  std::optional<PackEntry> find(const Hash& id) const;
  // The entry's position, for find's entry.
  std::optional<std::size_t> position(const Hash& id) const;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PackEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = PackEntry;
    iterator() = default;
    iterator(const PackIndex* index, std::size_t i) : index_(index), i_(i) {}
    PackEntry operator*() const { return (*index_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const PackIndex* index_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, count_}; }

 private:
  struct Storage;
  const std::uint8_t* entry_bytes(std::size_t i) const { return data_ + kIndexHeaderLen + kIndexEntryLen * i; }

  std::shared_ptr<const Storage> storage_;
  const std::uint8_t* data_ = nullptr;  // the whole file, held by storage_
  std::size_t count_ = 0;
};

}  // namespace vek::store
