// New rows of a raw table converted as a recorded conversion converted its
// input (conversion.txt): the same columns, modalities, scaling and classes,
// for `zornak predict --data-dir DIR --csv FILE`.
#pragma once

#include <string>
#include <vector>

#include "formats/sample_files.h"
#include "zornak/conversion_record.h"

namespace zornak::tool {

struct converted_rows {
  std::vector<sample_file> tables;   // one per modality, labelled when the rows hold the label column
  std::string origin_name;           // the id column's name, or "row"
  std::vector<std::string> origins;  // per sample: its id, or its 1-based data row
};

// Reads the rows of `input` (a path, or "-" for standard input), in the
// record's format: with a recorded header, a first row naming the recorded
// columns in their order, with or without the label column; without one,
// rows of that many fields. The recorded skip_lines are not skipped. A header
// that differs, a field that is not a number, or a label the record does not
// know fails, naming the row and the column.
[[nodiscard]] converted_rows convert_rows(const conversion_record& record, const std::string& input);

}  // namespace zornak::tool
