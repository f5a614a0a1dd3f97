// New rows converted as a recorded conversion converted its input
// (conversion.txt): the same columns, modalities, scaling and classes, for
// `zornak predict --data-dir DIR --csv FILE`. The rows are read block by
// block, so that any number of them streams through in bounded memory.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "formats/sample_files.h"
#include "zornak/conversion_record.h"
#include "zornak/table.h"

namespace zornak::tool {

// A block of converted rows.
struct converted_rows {
  std::vector<sample_file> tables;   // one per modality, labelled when the rows hold the label column
  std::vector<std::string> origins;  // per sample: its id, or its 1-based data row
  // S x M flags, sample by sample: the modality is absent for the model (its
  // block not given, or the modality missing), and its block is given (its
  // values hold the row's, else a placeholder).
  std::vector<unsigned char> absent;
  std::vector<unsigned char> given;
  int samples() const { return static_cast<int>(origins.size()); }
};

// The rows of `input` (a path, or "-" for standard input, gzipped or not):
//
// - A table in the record's format. Its first row is a header when it names
//   any recorded column: the columns are then matched by name, in any order;
//   columns the conversion did not have are ignored (one note names them);
//   the label column, the id column and all the columns of a modality may be
//   left out. A record with a header needs one ("no header" otherwise). A
//   first row without a recorded name, for a record without a header, is data
//   in the recorded order: every column, or all but the label column.
// - For a record of idx images: an idx file of the same image size, or rows
//   of its pixel columns (pixel1, pixel2, ... by name, or in order without a
//   header), with a label column (`label`, or one more field at the end)
//   or without one.
//
// The recorded skip_lines are not skipped. A field that is not a number, or a
// label the record does not know, fails naming the row and the column. A
// modality's block is absent from a row when the header leaves out its
// columns or all of its fields are empty; a block with some fields empty
// fails, naming the first, and so does a row that leaves the model no
// modality. The modalities of `missing` (0-based flags) are absent from every
// row, their blocks still read where given.
class row_stream {
 public:
  row_stream(const conversion_record& record, const std::string& input, const std::vector<bool>& missing,
             std::ostream& notes);
  ~row_stream();
  row_stream(const row_stream&) = delete;
  row_stream& operator=(const row_stream&) = delete;

  // The next rows: up to `most`, fewer at the end, or (with `answer_at_once`)
  // when the input has no more ready (a pipe whose writer has not written
  // them yet); none after the last.
  [[nodiscard]] converted_rows next_block(size_t most, bool answer_at_once);

  bool labelled() const;
  const std::string& origin_name() const;  // the id column's name, or "row"
  const std::string& where() const;        // the input, for messages
  bool from_idx() const;
  size_t rows_read() const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace zornak::tool
