#pragma once
// What the file system under a working copy can record.
namespace vek {

struct FileSystemFlags {
  bool exec_bits = true;          // records executable bits
  bool symlinks = true;           // records symbolic links
  bool case_insensitive = false;  // names that differ only in case are one name
  bool windows_names = false;     // Windows naming rules apply

  // What every opened or created repository carries; no configuration changes it.
  static constexpr FileSystemFlags repository_default() { return {}; }
  // The strictest target, which the portability check of doctor asks about.
  static constexpr FileSystemFlags portability_check() { return {false, false, true, true}; }
};

}  // namespace vek
