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
  // S x M flags, sample by sample: the modality is absent for the model (its
  // block not given, or the modality missing), and its block is given (its
  // values hold the row's, else a placeholder).
  std::vector<unsigned char> absent;
  std::vector<unsigned char> given;
};

// Reads the rows of `input` (a path, or "-" for standard input), in the
// record's format: with a recorded header, a first row naming the recorded
// columns in their order, with or without the label column; without one,
// rows of that many fields. The recorded skip_lines are not skipped. A header
// that differs, a field that is not a number, or a label the record does not
// know fails, naming the row and the column.
// A modality's block is absent from a row when the header leaves out all of
// its columns or all of its fields are empty; a block with some fields empty
// fails, naming the first, and so does a row that leaves the model no
// modality. The modalities of `missing` (0-based flags) are absent from every
// row, their blocks still read where given.
[[nodiscard]] converted_rows convert_rows(const conversion_record& record, const std::string& input,
                                          const std::vector<bool>& missing = {});

}  // namespace zornak::tool
