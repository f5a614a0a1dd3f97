/*
 * Writes, reads and checks the text file that holds a model's parameters, its mean_count and the
 * mean energies of its epochs. One fixed order of arrays is spelled out four times: in
 * format_parameter_file, read_arrays, the value count of check_parameter_file and expected_runs; a
 * change to one must be made in all. The readers go by the sequence of values alone, while
 * expected_runs also describes lines and empty lines. When a read fails on a missing or malformed
 * value, the file is scanned a second time and its line shape compared with the expected one, to
 * name the layer that differs.
 */
#include "formats/parameter_file.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <vector>

#include "core/error.h"
#include "core/text_io.h"

namespace zornak {

namespace {

// An empty span still ends its line and so looks like one of the empty lines between blocks;
// expected_runs treats a line of width 0 the same way.
void put_line(text_writer& out, std::span<const double> values) {
  for (double v : values) out.put_fixed6_tab(v);
  out.put('\n');
}

void put_matrix(text_writer& out, const matrix_view& matrix) {
  for (int r = 0; r < matrix.rows; ++r) put_line(out, {matrix.row(r), static_cast<size_t>(matrix.cols)});
}

// The span points into the caller's arrays, so the values read before a failure have already
// replaced the old ones.
void read_values(text_reader& in, std::span<double> values) {
  for (double& v : values) v = in.read_finite_double();
}

bool all_finite(std::span<const double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The whole matrix is filled in one pass, row after row, which requires its rows to lie in `data`
// without gaps. The factors are widened first so that the product is not computed in int.
void read_matrix(text_reader& in, const matrix_view& matrix) {
  read_values(in, {matrix.data, static_cast<size_t>(matrix.rows) * static_cast<size_t>(matrix.cols)});
}

}  // namespace

// The order of the blocks is the file format, and the empty lines are part of it:
// parameter_file_misfit compares them too. energy_count must not exceed the length of
// epoch_mean_energy.
std::string format_parameter_file(const architecture& arch, const parameter_set& params,
                                  std::span<const double> epoch_mean_energy, int energy_count) {
  const learnable_arrays& p = params.learnable;
  const int M = arch.modalities;
  text_writer out;
  // An estimate of 11 characters per value, to spare repeated growth of the text; longer values
  // only make it grow.
  out.text().reserve(p.values.size() * 11 + params.top_mean_values.size() * 11 + 256);

  for (int m = 0; m < M; ++m) {  // block 1
    for (const matrix_view& matrix : p.modspec_weights[m]) put_matrix(out, matrix);
    out.put('\n');
  }
  out.put('\n');
  for (const matrix_view& matrix : p.joint_weights) put_matrix(out, matrix);  // block 2
  out.put('\n');
  for (int m = 0; m < M; ++m) {  // block 3
    for (const matrix_view& matrix : p.class_modspec_weights[m]) put_matrix(out, matrix);
    out.put('\n');
  }
  out.put('\n');
  for (const matrix_view& matrix : p.class_joint_weights) put_matrix(out, matrix);  // block 4
  out.put('\n');                                                                    // block 5
  for (int m = 0; m < M; ++m) put_line(out, p.visible_bias[m]);
  out.put('\n');  // block 6
  put_line(out, p.class_bias);
  for (int m = 0; m < M; ++m) {  // block 7
    for (const auto& bias : p.modspec_bias[m]) put_line(out, bias);
    out.put('\n');
  }
  out.put('\n');  // block 8
  for (const auto& bias : p.joint_bias) put_line(out, bias);
  out.put('\n');  // block 9
  put_line(out, p.modality_offset);
  // One line for each modality that still has a later partner: with three modalities the lines
  // hold 2 and 1 weights.
  for (const auto& row : p.crosscov_weights) put_line(out, row);  // block 10
  out.put('\n');
  for (int m = 0; m < M; ++m) put_line(out, params.modspec_top_mean(m));  // block 11
  out.put('\n');                                                          // block 12
  out.put_int(params.mean_count);
  out.put('\n');
  out.put('\n');  // block 13
  put_line(out, epoch_mean_energy.first(static_cast<size_t>(energy_count)));
  return std::move(out.text());
}

std::uint64_t print_parameters_to_file(const std::string& path, const architecture& arch, const parameter_set& params,
                                       std::span<const double> epoch_mean_energy, int energy_count) {
  // The check comes before any writing because the readers refuse values that are not finite: such
  // a file could not be loaded again, and an existing file at the path stays as it was.
  if (!all_finite(params.learnable.values) || !all_finite(params.top_mean_values) ||
      !all_finite(epoch_mean_energy.first(static_cast<size_t>(energy_count)))) {
    fail(
        format_message("59. ERROR file %s is not written: it would hold a value that is not finite..\n", path.c_str()));
  }
  const std::string text = format_parameter_file(arch, params, epoch_mean_energy, energy_count);
  write_parameter_file_text(path, text);
  // The digest is taken from the very text that was written, so the file need not be read back for
  // it.
  return text_digest(text);
}

void write_parameter_file_text(const std::string& path, std::string_view text) {
  if (!write_file_atomically(path, text)) {
    fail(format_message("12. ERROR fantasy partile file can not be found %s..\n", path.c_str()));
  }
}

namespace {

text_reader open_parameter_file(const std::string& path, std::ostream& info) {
  info << "Going to read parameters from file: " << path << ".....\n";
  std::optional<text_reader> opened = text_reader::open(path);
  if (!opened) fail(format_message("11. ERROR fantasy partile file can not be found %s..\n", path.c_str()), {11, path});
  return std::move(*opened);
}

// The arrays, modspec_top_mean and mean_count.
void read_arrays(text_reader& in, const architecture& arch, parameter_set& params) {
  // Values arrive in the order format_parameter_file puts them, and nothing in the file labels
  // them. A file of another architecture is therefore noticed only when a value is missing or
  // misplaced, for instance when the integer mean_count is due. The arrays must already have the
  // sizes of `arch`.
  learnable_arrays& p = params.learnable;
  const int M = arch.modalities;

  for (int m = 0; m < M; ++m) {
    for (const matrix_view& matrix : p.modspec_weights[m]) read_matrix(in, matrix);
  }
  for (const matrix_view& matrix : p.joint_weights) read_matrix(in, matrix);
  for (int m = 0; m < M; ++m) {
    for (const matrix_view& matrix : p.class_modspec_weights[m]) read_matrix(in, matrix);
  }
  for (const matrix_view& matrix : p.class_joint_weights) read_matrix(in, matrix);
  for (int m = 0; m < M; ++m) read_values(in, p.visible_bias[m]);
  read_values(in, p.class_bias);
  for (int m = 0; m < M; ++m) {
    for (const auto& bias : p.modspec_bias[m]) read_values(in, bias);
  }
  for (const auto& bias : p.joint_bias) read_values(in, bias);
  read_values(in, p.modality_offset);
  for (const auto& row : p.crosscov_weights) read_values(in, row);
  for (int m = 0; m < M; ++m) read_values(in, params.modspec_top_mean(m));
  params.mean_count = in.read_int();
}

}  // namespace

// On failure params and the energies may be partly overwritten, so the caller must not go on using
// them.
void read_parameters_from_file(const std::string& path, const architecture& arch, parameter_set& params,
                               std::span<double> epoch_mean_energy, int energy_count, std::ostream& info) {
  try {
    text_reader in = open_parameter_file(path, info);
    read_arrays(in, arch, params);
    read_values(in, epoch_mean_energy.first(static_cast<size_t>(energy_count)));
  } catch (const fatal_error& e) {
    // A file that ends early or holds a stray value is most often one of
    // another architecture: the line before the message says which layer.
    if (e.place().number == 53 || e.place().number == 54) {
      const int classes = static_cast<int>(params.learnable.class_bias.size());
      if (const std::string misfit = parameter_file_misfit(path, arch, classes); !misfit.empty()) {
        info << "The parameter file " << path << " does not fit the architecture with " << classes
             << " classes: " << misfit << " (is it from another run?)\n";
      }
    }
    // The original error goes on unchanged; the misfit is only an extra line in `info`.
    throw;
  }
  // The arrays were filled directly, so the transposed copies still hold the old values until this
  // call. It comes after the try block, so it is skipped when the reading failed.
  params.refresh_transposed();
}

// Reads through the file as a loading run would, but stores nothing, so no parameter_set has to be
// allocated. A successful check writes nothing to `info`; the "Going to read" line appears only
// before a failure.
void check_parameter_file(const std::string& path, const architecture& arch, int classes, int energy_count,
                          std::ostream& info) {
  // The values of the arrays in the order read_arrays reads them.
  const int M = arch.modalities;
  const int J = arch.joint_layers;
  // Summed in long long because the products of layer sizes can exceed an int in a large
  // architecture.
  long long values = 0;
  for (int m = 0; m < M; ++m) {
    for (int l = 0; l <= arch.modspec_layers[m]; ++l) {
      values += static_cast<long long>(arch.modspec_rows(m, l)) * arch.modspec_cols(m, l);
    }
    for (int l = 0; l < arch.modspec_layers[m]; ++l) {
      // A layer has one row of weights per class and one row of biases: 10 classes and 24 nodes
      // give 11 * 24 = 264 values.
      values += static_cast<long long>(classes + 1) * arch.modspec_nodes[m][l];  // class weights and biases
    }
    values += arch.visible_nodes[m] + arch.top_size();  // visible biases and modspec_top_mean
  }
  for (int j = 0; j + 1 < J; ++j) values += static_cast<long long>(arch.joint_nodes[j]) * arch.joint_nodes[j + 1];
  for (int j = 0; j < J; ++j) values += static_cast<long long>(classes + 1) * arch.joint_nodes[j];
  // Each pair of modalities has one cross weight: three modalities add 3 offsets and 3 * 2 / 2 = 3
  // weights to the class biases.
  values += classes + M + static_cast<long long>(M) * (M - 1) / 2;  // class bias, offsets, cross weights
  try {
    std::optional<text_reader> in = text_reader::open(path);
    if (!in) fail(format_message("11. ERROR fantasy partile file can not be found %s..\n", path.c_str()), {11, path});
    for (long long k = 0; k < values; ++k) static_cast<void>(in->read_finite_double());
    // mean_count is read as an integer, so a fraction at this position, as a shifted file would
    // have, is an error.
    static_cast<void>(in->read_int());
    for (int k = 0; k < energy_count; ++k) static_cast<void>(in->read_finite_double());
  } catch (const fatal_error& e) {
    info << "Going to read parameters from file: " << path << ".....\n";
    if (e.place().number == 53 || e.place().number == 54) {
      if (const std::string misfit = parameter_file_misfit(path, arch, classes); !misfit.empty()) {
        info << "The parameter file " << path << " does not fit the architecture with " << classes
             << " classes: " << misfit << " (is it from another run?)\n";
      }
    }
    throw;
  }
}

// Unlike read_parameters_from_file, takes however many energies the file holds and adds no misfit
// line when the reading fails.
size_t read_parameters_and_energies(const std::string& path, const architecture& arch, parameter_set& params,
                                    std::span<double> epoch_mean_energy, std::ostream& info) {
  text_reader in = open_parameter_file(path, info);
  read_arrays(in, arch, params);
  size_t count = 0;
  while (!in.at_end()) {
    const double energy = in.read_finite_double();
    // Energies beyond the span are still read and counted but not stored: a file with 60 and a
    // span of 50 returns 60, so the caller must limit its use of the span to 50.
    if (count < epoch_mean_energy.size()) epoch_mean_energy[count] = energy;
    ++count;
  }
  params.refresh_transposed();
  return count;
}

namespace {

// A run of lines of one width: `lines` lines of `width` values (width 0: empty
// lines). For the expected shape, what its lines count and what their values
// count: `rows` names the layer with a line per node, `columns` the layer with
// a value per node.
struct line_run {
  long long lines = 0;
  long long width = 0;
  std::string rows;
  std::string columns;
  long long parts = 1;  // arrays of `rows` lines each that read as this one run
};

void add_run(std::vector<line_run>& runs, long long lines, long long width, std::string rows = "",
             std::string columns = "") {
  // An array without rows writes no line, so it must not leave a run that the file cannot show.
  if (lines <= 0) return;
  if (!runs.empty() && runs.back().width == width) {
    // Lines of equal width one after the other read as one run: arrays of
    // one layer's lines each count in that layer's nodes.
    line_run& run = runs.back();
    // Checked before the lines are added. Two arrays of 10 class lines with equal width become one
    // run of 20 lines in 2 parts, and a third makes it 30 in 3. The parts later let a line count
    // be turned back into a class count.
    if (run.rows == rows && run.lines == lines * run.parts) {
      ++run.parts;
    } else if (run.rows != rows) {
      // Arrays of different layers with equal width cannot be told apart in the file, so the run
      // carries both names and its lines are compared only as a total.
      run.rows += " or " + rows;
      run.parts = 1;
    }
    run.lines += lines;
    return;
  }
  runs.push_back({lines, width, std::move(rows), std::move(columns), 1});
}

constexpr const char* class_layer = "the class layer";

// "<layer>: 16 nodes in the parameter file, 24 in the architecture"; the
// class count is the caller's, not the architecture's.
std::string differs(const std::string& layer, long long in_file, long long in_architecture) {
  if (layer == class_layer) {
    return layer + ": " + std::to_string(in_file) + " classes in the parameter file, " +
           std::to_string(in_architecture) + " expected";
  }
  return layer + ": " + std::to_string(in_file) + " nodes in the parameter file, " + std::to_string(in_architecture) +
         " in the architecture";
}

std::string modality_layer(int m, int l) {
  return "hidden layer " + std::to_string(l + 1) + " of modality " + std::to_string(m + 1);
}
std::string visible_layer(int m) { return "the visible layer of modality " + std::to_string(m + 1); }
std::string joint_layer(int j) { return "joint hidden layer " + std::to_string(j + 1); }

// The runs of lines of format_parameter_file up to mean_count.
std::vector<line_run> expected_runs(const architecture& arch, int classes) {
  // Must mirror format_parameter_file line for line, empty lines included. The energies are left
  // out because their number depends on the run and not on the architecture.
  const int M = arch.modalities;
  const int J = arch.joint_layers;
  std::vector<line_run> runs;
  // Consecutive empty lines merge: the one that closes the last modality and the one after the
  // block form a single run of 2 lines.
  auto blank = [&] { add_run(runs, 1, 0); };
  // A matrix has a line per node of its lower layer and a value per line for each node of its
  // upper one, so a wrong line count points to `lower` and a wrong width to `upper`.
  auto matrix = [&](long long rows, long long cols, const std::string& lower, const std::string& upper) {
    add_run(runs, rows, cols, lower, upper);
  };
  // With `rows` empty, parameter_file_misfit knows that only the width says something about the
  // layer.
  auto line = [&](long long values, const std::string& layer) { add_run(runs, 1, values, "", layer); };
  for (int m = 0; m < M; ++m) {
    for (int l = 0; l <= arch.modspec_layers[m]; ++l) {
      // The weights go upwards: the first matrix starts at the visible layer, and the last one
      // ends at the first joint layer.
      matrix(arch.modspec_rows(m, l), arch.modspec_cols(m, l), l == 0 ? visible_layer(m) : modality_layer(m, l - 1),
             l < arch.modspec_layers[m] ? modality_layer(m, l) : joint_layer(0));
    }
    blank();
  }
  blank();
  for (int j = 0; j + 1 < J; ++j)
    matrix(arch.joint_nodes[j], arch.joint_nodes[j + 1], joint_layer(j), joint_layer(j + 1));
  blank();
  for (int m = 0; m < M; ++m) {
    for (int l = 0; l < arch.modspec_layers[m]; ++l) {
      matrix(classes, arch.modspec_nodes[m][l], class_layer, modality_layer(m, l));
    }
    blank();
  }
  blank();
  for (int j = 0; j < J; ++j) matrix(classes, arch.joint_nodes[j], class_layer, joint_layer(j));
  blank();
  for (int m = 0; m < M; ++m) line(arch.visible_nodes[m], visible_layer(m));
  blank();
  line(classes, class_layer);
  for (int m = 0; m < M; ++m) {
    for (int l = 0; l < arch.modspec_layers[m]; ++l) line(arch.modspec_nodes[m][l], modality_layer(m, l));
    blank();
  }
  blank();
  for (int j = 0; j < J; ++j) line(arch.joint_nodes[j], joint_layer(j));
  blank();
  line(M, "the modalities");
  // With three modalities the lines have widths 2 and 1 after the offsets' 3; with one modality
  // there are none.
  for (int p = 0; p + 1 < M; ++p) line(M - 1 - p, "the modalities");
  blank();
  for (int m = 0; m < M; ++m) line(arch.top_size(), modality_layer(m, arch.top(m)));
  blank();
  line(1, "mean_count");
  return runs;
}

}  // namespace

// Compares the runs of equal-width lines in the file with the expected ones and describes the
// first difference. An empty result means either that the shape fits or that the file could not be
// examined, so it is no proof of a good file. Values are counted, not parsed.
std::string parameter_file_misfit(const std::string& path, const architecture& arch, int classes) {
  const std::vector<line_run> expected = expected_runs(arch, classes);
  std::vector<line_run> found;
  long long lines_read = 0;
  std::error_code error;
  // Opening a pipe could block and a directory has no lines to read, so anything but a regular
  // file is left to the reader's own message.
  if (!std::filesystem::is_regular_file(path, error)) return "";  // the reader says what is wrong
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  // Values per line, counted as the bytes go by: no line is kept.
  long long values = 0;
  bool inside = false;
  bool line_open = false;
  char buffer[1 << 16];
  size_t bytes;
  // Stops once there is one run more than expected. The last run that will be compared is complete
  // by then, since a later one has begun, and a long list of energies need not be read to its end.
  while (found.size() <= expected.size() && (bytes = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    for (size_t i = 0; i < bytes; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        // Lines of the same width merge here just as they do in expected_runs; without that the
        // two lists could not be compared index by index.
        add_run(found, 1, values);
        ++lines_read;
        values = 0;
        inside = line_open = false;
        continue;
      }
      line_open = true;
      // A carriage return separates as well, so a file with CRLF line ends has the same widths,
      // and its empty lines still count 0 values.
      const bool separator = c == ' ' || c == '\t' || c == '\r';
      // A value is counted at its first character. `inside` outlives the buffer, so a number split
      // between two reads counts once.
      if (!separator && !inside) ++values;
      inside = !separator;
    }
  }
  std::fclose(file);
  // A last line without a newline still counts as a line, as its values are there for the reader
  // too.
  if (line_open) {
    add_run(found, 1, values);
    ++lines_read;
  }
  // All runs before the first difference agree in width and in lines, so that difference is the
  // one that names the layer; later ones may be mere consequences of it.
  for (size_t k = 0; k < expected.size(); ++k) {
    const line_run& want = expected[k];
    if (k >= found.size()) {
      if (want.width == 0 || want.rows.empty()) return "the file ends where " + want.columns + " should follow";
      return want.rows + ": the file ends after " + std::to_string(lines_read) + " lines";
    }
    const line_run& got = found[k];
    if (got.width != want.width) {
      // Both runs hold values, so the upper layer differs: lines of 16 values where 24 are
      // expected read as 16 nodes against 24.
      if (want.width != 0 && got.width != 0) {
        // A layer with another node count: a line of its values is longer
        // or shorter.
        return differs(want.columns, got.width, want.width);
      }
      // Lines where an empty one should be, or the other way round: the
      // layer counted in lines before it has more or fewer nodes.
      const line_run& before = k > 0 ? expected[k - 1] : want;
      const line_run& got_before = k > 0 ? found[k - 1] : got;
      if (want.width == 0 && k > 0 && !before.rows.empty() && got.width == before.width) {
        return differs(before.rows, got_before.lines + got.lines, before.lines);
      }
      if (want.width == 0) return "more lines of values than " + before.columns + " has in the architecture";
      return want.columns + ": missing, an empty line where its values should be";
    }
    if (got.lines != want.lines) {
      if (want.width == 0) return "the empty lines between the arrays differ from the architecture's";
      // Turns the lines of merged arrays back into nodes of one layer. With 2 parts and 20 lines
      // expected, 24 lines in the file are reported as 12 against 10. A count that does not divide
      // evenly is reported as the total below.
      if (!want.rows.empty() && got.lines % want.parts == 0) {
        return differs(want.rows, got.lines / want.parts, want.lines / want.parts);
      }
      if (!want.rows.empty()) return differs(want.rows, got.lines, want.lines);
      return want.columns + ": " + std::to_string(got.lines) + " lines in the parameter file, " +
             std::to_string(want.lines) + " in the architecture";
    }
  }
  return "";
}

void check_state_count(int batches, int batch_size, int fantasy_particles, int message) {
  // Computed in long long, so that a product too large for an int can be seen and reported instead
  // of overflowing. 100 batches of 50 samples with 50 fantasy particles make 100 * (50 + 50) =
  // 10000 states, times MAXEPOCH.
  const long long states =
      static_cast<long long>(batches) * MAXEPOCH * (static_cast<long long>(fantasy_particles) + batch_size);
  // A total of exactly INT_MAX is still accepted. `message` only sets the number in the text, so
  // each caller can refuse under its own.
  if (states > INT_MAX) {
    fail(
        format_message("%d. ERROR %d batches of %d samples with %d fantasy particles make %lld states in a run, more "
                       "than it can count..\n",
                       message, batches, batch_size, fantasy_particles, states));
  }
}

}  // namespace zornak
