// conversion.txt: what `zornak convert` did, written beside the files it
// made, so that new rows can be converted exactly the same way (`zornak
// predict --data-dir DIR --csv FILE`). One setting a line, a key and its
// fields separated by tabs, in a fixed order:
//
//   zornak_conversion  1
//   source             the input converted (information only)
//   format             csv | tsv | space | idx
//   header             yes | no
//   skip_lines         N (lines before the header or the data; information only)
//   columns            N
//   column             k  NAME        (k = 1..N, the header's names or column1..)
//   label              k | none
//   id                 k | none
//   modality           m  RANGES      (m = 1..M, 1-based columns, e.g. 1-10,21-30)
//   image              H  W           (optional: the features are the pixels of
//                                      H x W images, row by row in column order)
//   scaling            minmax | none
//   scale              k  MIN  MAX    (with minmax: one per feature in modality order)
//   class              c  LABEL       (c = 1..C, with a label column)
//
// A name or label holding a tab, a line end or a backslash is written with
// the escapes \t, \n, \r and \\. The reader is strict: every key in its place,
// every field of its type, and nothing else.
#pragma once

#include <string>
#include <vector>

#include "zornak/label_map.h"

namespace zornak::tool {

inline constexpr const char* conversion_record_name = "conversion.txt";

struct conversion_record {
  std::string source;
  std::string format;  // csv, tsv, space or idx
  bool header = false;
  int skip_lines = 0;
  std::vector<std::string> names;            // every input column
  int label_column = -1;                     // 0-based; -1: none
  int id_column = -1;                        // 0-based; -1: none
  std::vector<std::vector<int>> modalities;  // 0-based columns of every modality
  int image_height = 0, image_width = 0;     // 0: the features are not the pixels of images
  bool scaled = false;
  std::vector<double> low, high;  // per feature in modality order, with scaling
  label_map classes;              // empty without a label column

  // Every feature column in modality order.
  std::vector<int> features() const;
  bool images() const { return image_height > 0 && image_width > 0; }
  char separator() const { return format == "tsv" ? '\t' : format == "space" ? ' ' : ','; }
};

[[nodiscard]] std::string format_conversion_record(const conversion_record& record);
// Fails with the file's line for anything but a record as written above.
[[nodiscard]] conversion_record read_conversion_record(const std::string& path);

}  // namespace zornak::tool
