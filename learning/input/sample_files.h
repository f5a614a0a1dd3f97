// Sample files and their normalization.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "learning/model/layout.h"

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
