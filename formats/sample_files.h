// Sample files and their normalization.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/layout.h"

namespace zornak {

// Reads the M sample files of one set (paths in modality order) into samples,
// with 0-based labels from the first modality's file; checks the headers and
// that the labels are exactly 1..C (messages 21 to 24; 53/54 for a file that
// ends early or holds a non-number). Prints one progress line per modality.
void read_input_samples(const std::vector<std::string>& paths, sample_set& samples, int classes, std::ostream& info);

// Before a set of S samples is allocated: the first modality's file must
// have the header that read_input_samples requires (message 22, or 53/54 for
// a header that is not three numbers), and a regular file must be long
// enough for S records of V[0] values and a label (message 68), so the size
// given on the command line never sizes more than the file can fill.
void check_sample_file_before_reading(const std::string& path, int samples, int values, int classes);

// The sample file of a modality (1-based) of a set ("train", "test", or a
// name of the user's) as `zornak convert` names it and `zornak init` looks for
// it: "<set>_modality<m>.txt".
[[nodiscard]] std::string sample_file_name(const std::string& set, int modality);
// Its first line: "S V C\n".
[[nodiscard]] std::string sample_file_header(size_t samples, size_t values, int classes);

// A sample file read on its own, with the sizes its header gives, for a
// caller that does not know them beforehand.
struct sample_file {
  int samples = 0;
  int values = 0;
  int classes = 0;  // as the header says; 0 for data to classify
  bool labelled = true;
  std::vector<double> rows;  // samples x values, row by row
  std::vector<int> labels;   // 1-based, one per sample; empty when unlabelled
  const double* row(int i) const { return rows.data() + static_cast<size_t>(i) * static_cast<size_t>(values); }
};
enum class label_column { required, optional };

// Reads header "S V C" and S rows of V values, each followed by its label.
// With label_column::optional, a file of exactly S x V values has no label
// column (data to classify). Message 21 (naming `modality`, 1-based) when it
// cannot be opened, 53/54 for a number that is missing or malformed; a header
// that sizes nothing (S or V not positive, C negative, S or V above 10^8) or
// more than a regular file can hold fails without a number. A label outside 1..C (any positive label when C is
// 0) fails too, or with `problems` is collected there with its place and the
// reading goes on.
[[nodiscard]] sample_file read_sample_file(const std::string& path, int modality, label_column labels,
                                           std::vector<fatal_error>* problems = nullptr);

// The visible type of a modality whose values are taken as given: already
// scaled to [0, 1] (as `zornak convert --scale minmax` writes them), for
// features on scales of their own that a rescaling by row would mix.
inline constexpr const char* scaled_visible_type = "scaled";

// Min-max rescaling of every row of every modality by itself (messages 25,
// 26). An all-zero row stays zero and prints "Image is black" once per value;
// a row of equal values that are not zero becomes all zero. A modality whose
// entry of visible_types is "scaled" keeps its values, which must lie in
// [0, 1] (message 80); without visible_types every modality is rescaled.
void normalize_input_images(modality_rows& rows, std::ostream& info, std::span<const std::string> visible_types = {});

}  // namespace zornak
