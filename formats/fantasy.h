// Fantasy particles: creation, the fantasy file, and the copies between a
// particle and a network state.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "core/layout.h"

namespace zornak {

// rand() / 2147483647.0, in [0, 1]. The generator is seeded once by main.
double radom_number_generator();

// Draws every visible value at random and gives each particle a one-hot class:
// with F == B the class of the p-th sample of the first batch, otherwise
// round((C - 1) * u). Messages 17, 18 (and 7 for a batch entry outside 1..S).
void create_fantasy_particles(fantasy_particles& particles, const architecture& arch, int batch_size,
                              std::span<const int> sample_labels, const batch_table& batches);

[[nodiscard]] std::string format_fantasy_file(const fantasy_particles& particles);
// Written safely (temporary file, then rename); message 16 on failure, 59
// (nothing written) when a value is not finite. Returns the digest of the
// text written.
std::uint64_t print_fantasy_particles_to_file(const std::string& path, const fantasy_particles& particles);
// Writes a text made by format_fantasy_file safely; message 16 on failure.
void write_fantasy_file_text(const std::string& path, std::string_view text);
// Messages 14, 15 (and 53/54 for a file that ends early or holds a non-number,
// 60 for a value that is not finite).
void read_fantasy_particles_from_file(const std::string& path, fantasy_particles& particles, std::ostream& info);

void load_fantasy_to_class_nodes(int p, const fantasy_particles& particles, std::span<double> class_state);
void save_visible_class_nodes_to_fantasy(int p, fantasy_particles& particles, const network_state& state);

}  // namespace zornak
