/*
 * Builds the name and header line of a label file and reads such a file back. The reader settles
 * the two counts from its arguments or the header, then takes exactly that many labels and checks
 * each against the class count. Header errors end the reading at once; label errors do so only
 * when the caller passes no list to collect them in.
 */
#include "formats/label_file.h"

#include <optional>

#include "core/text_io.h"

namespace zornak {

std::string label_file_name(const std::string& set) { return set + "_labels.txt"; }

std::string label_file_header(size_t samples, int classes) {
  return std::to_string(samples) + " " + std::to_string(classes) + "\n";
}

label_file read_label_file(const std::string& path, int samples, int classes, std::vector<fatal_error>* problems) {
  std::optional<text_reader> opened = text_reader::open(path);
  if (!opened) fail(format_message("6. ERROR label file not found %s..\n", path.c_str()), {6, path});
  text_reader& in = *opened;
  label_file file;
  file.samples = in.read_int();
  file.classes = in.read_int();
  // Only a count the caller left at 0 is checked here; a count the caller gave is compared with
  // the header below.
  if ((samples == 0 && file.samples <= 0) || (classes == 0 && file.classes <= 0)) {
    fail(format_message("ERROR in label file %s: its header %d %d needs a positive sample count and class count..\n",
                        path.c_str(), file.samples, file.classes),
         {0, path, 1, 1});
  }
  const int S = samples == 0 ? file.samples : samples;
  const int C = classes == 0 ? file.classes : classes;
  if (file.samples != S || file.classes != C) {
    fail(format_message("7. ERROR in label file %d %d %d %d.. \n", file.samples, S, file.classes, C), {7, path, 1, 1});
  }
  // The labels grow with what the file holds, not with its header.
  for (int i = 0; i < S; ++i) {
    const int label = in.read_int();
    if (label < 1 || label > C) {
      fatal_error problem(format_message("31. ERROR label %d of sample %d in label file %s is outside 1..%d..\n", label,
                                         i + 1, path.c_str(), C),
                          in.last_token_place(31));
      if (problems == nullptr) throw problem;
      problems->push_back(std::move(problem));
    }
    // A collected bad label is stored too, so labels[i] stays the label of sample i + 1.
    file.labels.push_back(label);
  }
  return file;
}

}  // namespace zornak
