#pragma once
// The rendering of a file whose graph holds a conflict, kept between commands: its text and its
// sections, named by its node and graph key. A conflicted file has no view (file_view.hpp) and
// no key in the manifest, so without this every status of a working copy left conflicted would
// build and order that file's graph again only to find the file as it was rendered.
#include <optional>
#include <vector>

#include "core/graph/order.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/util/bytes.hpp"

namespace vek {

struct KeptRender {
  NodeId node{};
  Hash key{};
  Bytes bytes;
  std::vector<Section> sections;

  // Our own form: "vekrend1", node, key, the change table, the sections, the text. `decode`
  // refuses anything else, and a rendering named otherwise than asked.
  Bytes encode() const;
  static std::optional<KeptRender> decode(ByteView bytes, const NodeId& node, const Hash& key);
};

}  // namespace vek
