#pragma once
// The array forms of the bookmark and tag records of `--json`.
#include <span>
#include <string>

namespace vek {
struct BookmarkTracking;
struct TagRecord;
}  // namespace vek

namespace vek::cli {

// [{"name","heads","current","ahead","behind"},...]
std::string json_bookmarks(std::span<const BookmarkTracking> bookmarks);
// [{"name","state","heads","message","signer"},...]
std::string json_tags(std::span<const TagRecord> tags);

}  // namespace vek::cli
