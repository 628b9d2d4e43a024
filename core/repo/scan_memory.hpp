#pragma once
// Fresh memory for the large structures of a scan and its manifest.
#include <cstddef>

namespace vek::repo {

// Asks that about the next `bytes` of fresh heap memory be backed by huge pages where the
// system offers them on request. The scan map and the manifest text are built from many
// small allocations that touch tens of megabytes of new memory; on machines where each page
// fault is costly (virtual machines above all), faulting that in one small page at a time
// costs more than the work itself. Only a hint: nothing changes when it is refused.
void prefer_huge_pages_for(std::size_t bytes);

}  // namespace vek::repo
