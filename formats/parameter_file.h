// The parameter file: the ten learnable arrays, modspec_top_mean, mean_count
// and the first E values of epoch_mean_energy, as tab-separated text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "core/layout.h"

namespace zornak {

// Every run ends after epoch MAXEPOCH; a parameter file holds the mean energy
// of each epoch trained so far, so at most MAXEPOCH of them.
inline constexpr int MAXEPOCH = 100;

// A run counts its states in mean_count, an int: NB x MAXEPOCH x (F + B) of
// them, for NB batches of B samples and F fantasy particles, must fit.
// Message `message` (the number the program gives it) when they do not.
void check_state_count(int batches, int batch_size, int fantasy_particles, int message);

// The text of a parameter file (thirteen blocks, "%lf\t" values, empty lines
// between the blocks).
[[nodiscard]] std::string format_parameter_file(const architecture& arch, const parameter_set& params,
                                                std::span<const double> epoch_mean_energy, int energy_count);

// Writes the file safely (temporary file, then rename); message 12 when it
// cannot be written, 59 (nothing written) when a value is not finite.
// Returns the digest of the text written.
std::uint64_t print_parameters_to_file(const std::string& path, const architecture& arch, const parameter_set& params,
                                       std::span<const double> epoch_mean_energy, int energy_count);

// Writes a text made by format_parameter_file safely; message 12 on failure.
void write_parameter_file_text(const std::string& path, std::string_view text);

// Prints "Going to read parameters from file: ..." on info, then reads every
// array, mean_count and the first energy_count energies (message 11 when the
// file cannot be opened; 53/54 when it ends early or holds a non-number, 60
// for a value that is not finite).
// Refreshes the transposed weights.
void read_parameters_from_file(const std::string& path, const architecture& arch, parameter_set& params,
                               std::span<double> epoch_mean_energy, int energy_count, std::ostream& info);

// Reads the file as read_parameters_from_file does and keeps no value: the
// same messages with the same places, and the same lines on info when it
// fails, before anything the architecture claims is allocated. Silent when
// the file holds every value.
void check_parameter_file(const std::string& path, const architecture& arch, int classes, int energy_count,
                          std::ostream& info);

// As read_parameters_from_file, for a file whose energy count is not known:
// every value after mean_count is an energy, the first ones go to
// epoch_mean_energy, and the result is how many there are (more than the
// span holds when the file does not fit the architecture).
[[nodiscard]] size_t read_parameters_and_energies(const std::string& path, const architecture& arch,
                                                  parameter_set& params, std::span<double> epoch_mean_energy,
                                                  std::ostream& info);

// How a parameter file differs in shape from the one the architecture with
// `classes` classes has, judged from its lines alone (how many lines of how
// many values, where the empty lines fall), so that nothing the architecture
// claims is allocated first: empty when the arrays up to mean_count have the
// architecture's shape, otherwise the first layer that differs, as
// "hidden layer 1 of modality 1: 16 nodes in the parameter file, 24 in the
// architecture". The file must be readable.
[[nodiscard]] std::string parameter_file_misfit(const std::string& path, const architecture& arch, int classes);

}  // namespace zornak
