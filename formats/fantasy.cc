/*
 * Fills particles with random starting values, moves them to and from a text file, and copies
 * single particles to and from a network state. Nothing here resizes a particle set: the caller
 * sizes it first, and the loops take their extents from it. The file holds the particle and class
 * counts, then for each particle its visible values by modality followed by its class values;
 * writer and reader must keep this same order, since the values carry no names.
 */
#include "formats/fantasy.h"

#include <cmath>
#include <cstdlib>
#include <ostream>

#include "core/error.h"
#include "core/text_io.h"

namespace zornak {

// Draws from the global state of std::rand, so any other call to it shifts the values that follow.
// The result reaches 1 only where RAND_MAX is 2147483647.
double radom_number_generator() { return std::rand() / 2147483647.0; }

// The loop order fixes which draw lands where: changing it gives different particles from the same
// seed. In the first modality's pass, a drawn class uses up one number after each visible row.
void create_fantasy_particles(fantasy_particles& particles, const architecture& arch, int batch_size,
                              std::span<const int> sample_labels, const batch_table& batches) {
  const int F = particles.count();
  const int C = particles.classes;
  for (int m = 0; m < arch.modalities; ++m) {
    for (int p = 0; p < F; ++p) {
      std::span<double> visible = particles.fantasy_visible.row(m, p);
      for (int v = 0; v < static_cast<int>(visible.size()); ++v) {
        visible[v] = radom_number_generator();
        if (visible[v] < 0 || visible[v] > 1.0) {
          fail(format_message("17. ERROR in fantasy particle generation...%lf[%d][%d][%d]\n", visible[v], m, p, v));
        }
      }
      // A particle has one class row shared by its modalities, so the class is set during the
      // first pass only.
      if (m != 0) continue;
      int k;
      if (F == batch_size) {
        // Batch entries count from 1, so an entry of 1 becomes index 0; message 7 prints the index
        // after the subtraction.
        const int sample = batches.at(0, p) - 1;
        if (sample < 0 || sample >= static_cast<int>(sample_labels.size())) {
          fail(format_message("7. ERROR in sample index computation %d..\n", sample));
        }
        // The label is used directly as a position in the class row, so sample_labels must hold
        // classes counted from 0 here.
        k = sample_labels[sample];
      } else {
        // Scaling by C - 1 keeps the rounded result within 0 to C - 1 even for a draw of exactly
        // 1. With C = 10, a draw of 0.5 gives 4.5, which rounds to 5.
        k = static_cast<int>(std::round(static_cast<double>(C - 1) * radom_number_generator()));
      }
      if (k < 0 || k >= C) fail(format_message("18. ERROR in fantasy label generation...%d\n", k));
      std::span<double> class_row = particles.fantasy_class(p);
      for (int c = 0; c < C; ++c) class_row[c] = c == k ? 1.0 : 0.0;
    }
  }
}

std::string format_fantasy_file(const fantasy_particles& particles) {
  const modality_rows& visible = particles.fantasy_visible;
  text_writer out;
  out.put_int(particles.count());
  out.put('\t');
  out.put_int(particles.classes);
  out.put('\n');
  for (int p = 0; p < particles.count(); ++p) {
    for (size_t m = 0; m < visible.blocks.size(); ++m) {
      for (double v : visible.row(static_cast<int>(m), p)) out.put_fixed6_tab(v);
      out.put("\t\t");
    }
    for (double c : particles.fantasy_class(p)) out.put_fixed6_tab(c);
    out.put('\n');
  }
  return std::move(out.text());
}

std::uint64_t print_fantasy_particles_to_file(const std::string& path, const fantasy_particles& particles) {
  bool finite = true;
  // Checks all values before any text is made, so a NaN or infinity leaves an earlier file as it
  // was. The reader refuses such values too.
  for (const std::vector<double>& block : particles.fantasy_visible.blocks) {
    for (double v : block) finite = finite && std::isfinite(v);
  }
  for (double v : particles.class_values) finite = finite && std::isfinite(v);
  if (!finite) {
    fail(
        format_message("59. ERROR file %s is not written: it would hold a value that is not finite..\n", path.c_str()));
  }
  const std::string text = format_fantasy_file(particles);
  write_fantasy_file_text(path, text);
  // The digest is taken from the text in memory, without reading the file back.
  return text_digest(text);
}

void write_fantasy_file_text(const std::string& path, std::string_view text) {
  if (!write_file_atomically(path, text)) {
    fail(format_message("16. ERROR fantasy partile file can not be found %s..\n", path.c_str()));
  }
}

void read_fantasy_particles_from_file(const std::string& path, fantasy_particles& particles, std::ostream& info) {
  info << "\nGoing to read fantasy from file: " << path << ".....\n";
  std::optional<text_reader> opened = text_reader::open(path);
  if (!opened) fail(format_message("14. ERROR fantasy partile file can not be found %s..\n", path.c_str()));
  text_reader& in = *opened;
  const int file_count = in.read_int();
  const int file_classes = in.read_int();
  // Checked before any value is stored, so a mismatch leaves the particles unchanged. Later values
  // go straight into place, and a failure among them leaves new and old values mixed.
  if (file_count != particles.count() || file_classes != particles.classes) {
    fail(format_message("15. ERROR fantasy file error %d %d %d %d...\n", file_count, particles.count(), file_classes,
                        particles.classes));
  }
  for (int p = 0; p < particles.count(); ++p) {
    for (size_t m = 0; m < particles.fantasy_visible.blocks.size(); ++m) {
      for (double& v : particles.fantasy_visible.row(static_cast<int>(m), p)) v = in.read_finite_double();
    }
    for (double& c : particles.fantasy_class(p)) c = in.read_finite_double();
  }
}

// Copies the class part alone; class_state must have room for the whole class row.
void load_fantasy_to_class_nodes(int p, const fantasy_particles& particles, std::span<double> class_state) {
  std::span<const double> row = particles.fantasy_class(p);
  for (size_t c = 0; c < row.size(); ++c) class_state[c] = row[c];
}

// Overwrites particle p with the state's visible and class values. The row lengths come from the
// particles, so each state vector must be at least as long as its row.
void save_visible_class_nodes_to_fantasy(int p, fantasy_particles& particles, const network_state& state) {
  for (size_t m = 0; m < state.visible_state.size(); ++m) {
    std::span<double> row = particles.fantasy_visible.row(static_cast<int>(m), p);
    for (size_t v = 0; v < row.size(); ++v) row[v] = state.visible_state[m][v];
  }
  std::span<double> class_row = particles.fantasy_class(p);
  for (size_t c = 0; c < class_row.size(); ++c) class_row[c] = state.class_state[c];
}

}  // namespace zornak
