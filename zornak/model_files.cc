#include "zornak/model_files.h"

#include <sstream>
#include <vector>

#include "core/error.h"
#include "formats/architecture_file.h"
#include "zornak/common.h"

namespace zornak::tool {

architecture read_checked_architecture(const std::string& path) {
  try {
    architecture arch = read_architecture_file(path);
    check_hidden_architecture_for_MDDBM_CrossCov(arch);
    return arch;
  } catch (const fatal_error& e) {
    fail_tool("architecture file " + path + ": " + std::string(e.what()));
  }
}

parameter_set read_trained_parameters(const std::string& path, const std::string& architecture_path,
                                      const architecture& arch, int C) {
  // The file's shape first: an architecture that claims more than the file
  // holds is refused before its arrays are allocated.
  if (const std::string misfit = parameter_file_misfit(path, arch, C); !misfit.empty()) {
    fail_tool("parameter file " + path + " does not fit the architecture " + architecture_path + " with " +
              std::to_string(C) + " classes: " + misfit + " (is it from another run?)");
  }
  parameter_set params(arch, C);
  std::vector<double> epoch_energies(MAXEPOCH);
  const std::string mismatch = "is it from another run or another number of classes?";
  std::ostringstream info;
  size_t energy_count = 0;
  try {
    energy_count = read_parameters_and_energies(path, arch, params, epoch_energies, info);
  } catch (const fatal_error& e) {
    if (e.place().number == 11) fail_tool("parameter file " + path + " can not be opened (missing or not readable)");
    const bool misfit = e.place().number == 53 || e.place().number == 54;
    fail_tool("parameter file " + path + ": " + std::string(e.what()) + (misfit ? mismatch : ""));
  }
  if (energy_count > epoch_energies.size()) {
    fail_tool("parameter file " + path + " holds " + std::to_string(energy_count) +
              " values after mean_count, but at most " + std::to_string(epoch_energies.size()) +
              " epoch energies follow it for the architecture with " + std::to_string(C) + " classes: " + mismatch);
  }
  return params;
}

}  // namespace zornak::tool
