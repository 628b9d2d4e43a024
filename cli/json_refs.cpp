/*
 * Joins finished bookmark and tag records into JSON arrays: each lambda unpacks one record for the
 * single-record writer, and an empty span gives "[]".
 */
#include "cli/json_refs.hpp"

#include "cli/json.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/tags.hpp"

namespace vek::cli {

std::string json_bookmarks(std::span<const BookmarkTracking> bookmarks) {
  return json_array_of(bookmarks, [](const BookmarkTracking& b) {
    return json_bookmark(b.name, b.heads, b.current, b.ahead, b.behind);
  });
}

std::string json_tags(std::span<const TagRecord> tags) {
  return json_array_of(tags, [](const TagRecord& t) { return tag_json(t.name, t.state, t.heads, t.message, t.signer); });
}

}  // namespace vek::cli
