// A whole conversion of the input as a table: the passes over its rows, the
// label mapping, the split, the scaling and the staged writing. The first
// byte picks the format and the options.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz/fuzz_support.h"
#include "zornak/common.h"
#include "zornak/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak::tool;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string path = zornak::fuzzing::input_file(data + 1, size - 1, "convert");
  convert_options o;
  o.input = path;
  o.format = choice % 3 == 0 ? "csv" : choice % 3 == 1 ? "tsv" : "space";
  o.header = (choice >> 2) % 3 == 0 ? "auto" : (choice >> 2) % 3 == 1 ? "yes" : "no";
  o.label = (choice & 0x20) ? "last" : "none";
  o.test_fraction = (choice & 0x40) ? 0.5 : 0.0;
  o.scale = (choice & 0x80) ? "minmax" : "none";
  o.limit = static_cast<long>(choice % 5);
  o.out_dir = path + ".out";
  zornak::fuzzing::null_stream out, progress;
  try {
    run_convert(o, out, progress);
  } catch (const tool_error&) {
  }
  std::error_code error;
  std::filesystem::remove_all(o.out_dir, error);
  return 0;
}
