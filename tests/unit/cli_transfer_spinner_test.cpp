// The sizes a transfer's spinner shows, and the totals the sync layer reports to it.
#include <gtest/gtest.h>

#include "cli/transfer_spinner.hpp"
#include "core/ops/sync/progress.hpp"
#include "core/protocol/bundle.hpp"

namespace vek::cli {
namespace {

TEST(TransferSpinner, ByteSizes) {
  // Units step by 1024, and from KiB up one decimal is shown: 1536 / 1024 is 1.5 KiB. TiB is the
  // last unit, so 5000 TiB stays as it is.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"},
      {5ull * 1073741824, "5.0 GiB"},
      {3ull << 40, "3.0 TiB"},
      {5000ull << 40, "5000.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size(bytes), text) << bytes;
}

TEST(TransferSpinner, ProgressTotalsRunFromTheWatchersInstallation) {
  Bundle bundle;
  bundle.objects.push_back(BundleObject{ObjectKind::Chunk, Bytes(100, 1)});
  bundle.objects.push_back(BundleObject{ObjectKind::Blob, Bytes(28, 2)});
  sync::report_received(bundle);  // nobody watches: not counted
  // Declared before the watcher is installed, since the callback keeps a reference to it.
  std::vector<sync::TransferProgress> seen;
  sync::watch_progress([&](const sync::TransferProgress& p) { seen.push_back(p); });
  sync::report_received(bundle);
  sync::report_received(bundle);
  // An empty function removes the watcher. Without this the callback would outlive the test and
  // write to a vector that is gone.
  sync::watch_progress({});
  sync::report_received(bundle);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].objects, 2u);
  EXPECT_EQ(seen[0].bytes, 128u);
  // The reports carry running totals, not single bundles: each bundle adds 2 objects and 100 + 28
  // = 128 bytes.
  EXPECT_EQ(seen[1].objects, 4u);
  EXPECT_EQ(seen[1].bytes, 256u);
}

}  // namespace
}  // namespace vek::cli
