/*
 * Builds ready-made sinks and sources for text blobs. Two of them capture the caller's vector by
 * reference, so it must outlive the returned callback.
 */
#include "core/objects/text_blob.hpp"

namespace vek::objects {

TextBlobSink collecting_sink(std::vector<TextBlobItem>& out) {
  return [&out](std::span<TextBlobItem> batch) {
    for (auto& item : batch) out.push_back(std::move(item));
    return true;
  };
}

TextBlobSink hash_only_sink() {
  return [](std::span<TextBlobItem>) { return true; };
}

TextBlobSource no_source() {
  return [](const Hash& blob, std::uint32_t, TextForm) -> ObjResult<Lines> {
    return schema_error("text blob " + blob.to_hex_prefix(12) + " needs a store to read it from");
  };
}

TextBlobSource recording_source(std::vector<TextRef>& out) {
  return [&out](const Hash& blob, std::uint32_t line_count, TextForm form) -> ObjResult<Lines> {
    out.push_back(TextRef::blob_ref(form, blob, line_count));
    // Empty lines let the caller carry on; the reference just recorded tells where the text is.
    return Lines::empty();
  };
}

}  // namespace vek::objects
