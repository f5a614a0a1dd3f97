// The list of a sweep directory (sweep.tsv), which `sweep run`, `sweep slurm`
// and `sweep summary` read: every entry is a plain folder name with a value
// per key.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz/fuzz_support.h"
#include "zornak/common.h"
#include "zornak/sweep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak::tool;
  const std::string path = zornak::fuzzing::input_file(data, size, "sweep/sweep.tsv");
  const std::string sweep_dir = std::filesystem::path(path).parent_path().string();
  try {
    const sweep_manifest manifest = read_manifest(sweep_dir);
    if (manifest.entries.empty()) __builtin_trap();
    for (const sweep_manifest::entry& e : manifest.entries) {
      if (e.values.size() != manifest.keys.size()) __builtin_trap();
      if (e.folder.empty() || e.folder.find('/') != std::string::npos || e.folder == "." || e.folder == "..")
        __builtin_trap();
    }
  } catch (const tool_error&) {
  }
  return 0;
}
