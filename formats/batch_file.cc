#include "formats/batch_file.h"

#include "core/error.h"
#include "core/text_io.h"

namespace zornak {

batch_table obtain_minibatch_information(const std::string& path) {
  std::optional<text_reader> opened = text_reader::open(path);
  if (!opened) fail(format_message("19. ERROR input batch file is not found %s...\n", path.c_str()));
  text_reader& in = *opened;
  batch_table table;
  table.batches = in.read_int();
  table.batch_size = in.read_int();
  if (table.batches <= 0 || table.batch_size <= 0) {
    fail(format_message("20. ERROR number of batches and batch size not correct %d, %d...\n", table.batches,
                        table.batch_size));
  }
  // The table grows with the entries actually read, so a header that
  // promises more than the file holds costs no memory.
  const size_t count = static_cast<size_t>(table.batches) * static_cast<size_t>(table.batch_size);
  for (size_t e = 0; e < count; ++e) table.entries.push_back(in.read_int());
  return table;
}

}  // namespace zornak
