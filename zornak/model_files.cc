/*
 * Loads a trained model and finds which training rule suits its predictions. The architecture
 * comes first, because its sizes decide both whether a parameter file fits and how large the
 * arrays for it are. Both readers turn a fatal_error from the format code into a tool error that
 * names the file. The choice of the rule needs neither result: it works from the parameter file's
 * name and the validation records in the same folder.
 */
#include "zornak/model_files.h"

#include <filesystem>
#include <sstream>
#include <vector>

#include "core/error.h"
#include "formats/architecture_file.h"
#include "formats/output_directory.h"
#include "formats/validation_report.h"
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
    // The number in the error's place tells the faults apart: 11 is reported as a file that can
    // not be opened, and only 53 and 54 get the hint about another run.
    const bool misfit = e.place().number == 53 || e.place().number == 54;
    fail_tool("parameter file " + path + ": " + std::string(e.what()) + (misfit ? mismatch : ""));
  }
  // The count may exceed the room provided, so it is compared before the parameters are accepted.
  // The energies themselves are dropped on return.
  if (energy_count > epoch_energies.size()) {
    fail_tool("parameter file " + path + " holds " + std::to_string(energy_count) +
              " values after mean_count, but at most " + std::to_string(epoch_energies.size()) +
              " epoch energies follow it for the architecture with " + std::to_string(C) + " classes: " + mismatch);
  }
  return params;
}

rule_preference preferred_rule_of(const std::string& parameters_path) {
  namespace fs = std::filesystem;
  const fs::path path(parameters_path);
  const std::string name = path.filename().string();
  // A bare file name has an empty parent path, so the records are then looked for in the current
  // directory.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::vector<validation_record> records = read_validation_report((dir / validation_report_name).string());
  std::optional<chosen_epoch> chosen;
  std::string which;
  if (name == best_parameters_name) {
    chosen = choose_epoch(read_best_epoch_note((dir / best_epoch_name).string()), records, std::nullopt);
    which = "the chosen epoch";
  } else {
    std::optional<int> epoch;
    if (const int e = checkpoint_parameters.epoch_in(name); e >= 0) {
      epoch = e;
    } else if (name == final_parameters_name) {
      // Takes the largest epoch on record, wherever it stands: 10, 30, 20 gives 30. Without
      // records the epoch stays empty, and so does the choice.
      for (const validation_record& r : records) epoch = std::max(epoch.value_or(r.epoch), r.epoch);
    }
    if (epoch) {
      chosen = chosen_epoch{*epoch, validation_criterion::cross_entropy, std::nullopt, false};
      // A repeated epoch's newest record.
      for (const validation_record& r : records) {
        if (r.epoch == *epoch) chosen->record = r;
      }
    }
    which = "its epoch";
  }
  rule_preference preference = preferred_rule(chosen);
  // An epoch without a record of its own, such as a checkpoint that was not validated, gets the
  // second wording too.
  if (chosen && chosen->record) {
    preference.reason = "the validation share of " + name + " at " + which + " " + std::to_string(chosen->epoch) +
                        " (" + (dir / validation_report_name).string() + "): " + preference.reason;
  } else {
    preference.reason = "no validation record of " + name + " beside it (" + (dir / validation_report_name).string() +
                        "): the rule the model is trained for";
  }
  return preference;
}

}  // namespace zornak::tool
