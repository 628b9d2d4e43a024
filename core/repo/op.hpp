#pragma once
// Operation-log records: an `Op` names the op(s) it follows, when and by which command it was
// recorded, and the `View` it leaves: bookmarks, workspaces, remote bookmarks, policy, tags.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/cbor/value.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/schema.hpp"
#include "core/objects/types.hpp"

namespace vek {

// The older view of format-1 repositories: heads per bookmark instead of a state object.
struct ViewV1 {
  std::map<std::string, std::vector<Hash>> bookmarks;  // heads sorted ascending, unique
  std::map<WorkspaceId, Hash> workspaces;
  bool operator==(const ViewV1&) const = default;
};

struct View {
  std::map<std::string, Hash> bookmarks;  // name -> state object
  std::map<WorkspaceId, Hash> workspaces;  // workspace -> working-copy change
  std::map<std::string, std::map<std::string, Hash>> remotes;
  std::optional<Hash> policy;
  std::map<std::string, Hash> tags;  // name -> state object
  bool operator==(const View&) const = default;

  [[nodiscard]] static objects::ObjResult<View> decode(const cbor::Value& v);
  [[nodiscard]] static objects::ObjResult<ViewV1> decode_v1(const cbor::Value& v);
  [[nodiscard]] static objects::ObjResult<std::map<WorkspaceId, Hash>> decode_workspaces(const cbor::Value& v);
};

// An op whose view has the older form; read only, when upgrading and when checking.
struct OpV1 {
  std::vector<Hash> parents;
  Hlc hlc;
  std::string command;
  ViewV1 view;
  bool operator==(const OpV1&) const = default;
};

struct Op {
  std::vector<Hash> parents;  // in order: none, one, or two for a merge
  Hlc hlc;
  std::string command;
  View view;
  bool operator==(const Op&) const = default;

  cbor::Value to_value() const;
  Bytes encode() const;
  [[nodiscard]] static objects::ObjResult<Op> decode(ByteView bytes);
  [[nodiscard]] static objects::ObjResult<OpV1> decode_v1(ByteView bytes);
};

namespace objects {
// The hash-list rule under the element name "parent".
[[nodiscard]] ObjResult<std::vector<Hash>> decode_parent_list(const cbor::Array& items);
}  // namespace objects

}  // namespace vek
