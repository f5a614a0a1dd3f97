/*
 * Writes the model's parameters as tab-separated text in thirteen blocks and reads them back.
 * Nothing in the file names a block, so read_arrays must walk the arrays in the same order as
 * format_parameter_file, with the same architecture. The blank lines are for human readers, since
 * text_reader skips white space. Both reading functions share open_parameter_file and read_arrays
 * and differ in how they treat the energies at the end.
 */
#include "learning/model/parameter_file.h"

#include <cmath>
#include <ostream>

#include "learning/model/error.h"
#include "learning/model/text_io.h"

namespace zornak {

namespace {

// Values are rounded to six decimals, so one read back can differ from the one in memory:
// 0.1234567 is stored as 0.123457.
void put_line(text_writer& out, std::span<const double> values) {
  for (double v : values) out.put_fixed6_tab(v);
  out.put('\n');
}

void put_matrix(text_writer& out, const matrix_view& matrix) {
  for (int r = 0; r < matrix.rows; ++r) put_line(out, {matrix.row(r), static_cast<size_t>(matrix.cols)});
}

void read_values(text_reader& in, std::span<double> values) {
  for (double& v : values) v = in.read_finite_double();
}

bool all_finite(std::span<const double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Fills the matrix as one run of rows * cols values, which relies on the rows lying back to back
// in data. The factors are widened first so that the product is not computed in int.
void read_matrix(text_reader& in, const matrix_view& matrix) {
  read_values(in, {matrix.data, static_cast<size_t>(matrix.rows) * static_cast<size_t>(matrix.cols)});
}

}  // namespace

std::string format_parameter_file(const architecture& arch, const parameter_set& params,
                                  std::span<const double> epoch_mean_energy, int energy_count) {
  const learnable_arrays& p = params.learnable;
  const int M = arch.modalities;
  text_writer out;
  // An estimate that saves regrowing the string: -12.345678 and its tab take 11 characters. Longer
  // values merely make it grow.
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
  for (const auto& row : p.crosscov_weights) put_line(out, row);  // block 10
  out.put('\n');
  for (int m = 0; m < M; ++m) put_line(out, params.modspec_top_mean(m));  // block 11
  out.put('\n');                                                          // block 12
  out.put_int(params.mean_count);
  out.put('\n');
  out.put('\n');  // block 13
  // energy_count must not exceed the size of the span.
  put_line(out, epoch_mean_energy.first(static_cast<size_t>(energy_count)));
  return std::move(out.text());
}

std::uint64_t print_parameters_to_file(const std::string& path, const architecture& arch, const parameter_set& params,
                                       std::span<const double> epoch_mean_energy, int energy_count) {
  // Checked before anything is written, so an infinite or NaN value leaves an existing file at
  // path as it was.
  if (!all_finite(params.learnable.values) || !all_finite(params.top_mean_values) ||
      !all_finite(epoch_mean_energy.first(static_cast<size_t>(energy_count)))) {
    fail(
        format_message("59. ERROR file %s is not written: it would hold a value that is not finite..\n", path.c_str()));
  }
  const std::string text = format_parameter_file(arch, params, epoch_mean_energy, energy_count);
  write_parameter_file_text(path, text);
  // The digest is taken of the text that was written, not of the values in memory, which can have
  // more digits.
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
  // A file made for another architecture can show itself here, because a real such as 0.250000 is
  // refused as an integer.
  params.mean_count = in.read_int();
}

}  // namespace

// Does not look at what follows the first energy_count energies. params is filled in place, so an
// error part way leaves it partly overwritten.
void read_parameters_from_file(const std::string& path, const architecture& arch, parameter_set& params,
                               std::span<double> epoch_mean_energy, int energy_count, std::ostream& info) {
  text_reader in = open_parameter_file(path, info);
  read_arrays(in, arch, params);
  read_values(in, epoch_mean_energy.first(static_cast<size_t>(energy_count)));
  params.refresh_transposed();
}

// Reads to the end of the file, so the number of energies need not be known beforehand. Those
// beyond the span are counted but not stored: with room for 100 and 120 in the file the result is
// 120, so the caller has to compare it with the span's size before using it as a length.
size_t read_parameters_and_energies(const std::string& path, const architecture& arch, parameter_set& params,
                                    std::span<double> epoch_mean_energy, std::ostream& info) {
  text_reader in = open_parameter_file(path, info);
  read_arrays(in, arch, params);
  size_t count = 0;
  while (!in.at_end()) {
    const double energy = in.read_finite_double();
    if (count < epoch_mean_energy.size()) epoch_mean_energy[count] = energy;
    ++count;
  }
  params.refresh_transposed();
  return count;
}

}  // namespace zornak
