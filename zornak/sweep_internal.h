// Names and helpers that the sweep commands share.
#pragma once

#include <string>

#include "formats/run_configuration.h"
#include "runs/run_reader.h"

namespace zornak::tool {

inline constexpr const char* manifest_name = "sweep.tsv";
inline constexpr const char* configuration_name = run_configuration_name;
inline constexpr const char* resume_configuration_name = "run_configuration_resume.txt";
inline constexpr const char* log_name = master_runs_log_name;  // start and end of every master run
inline constexpr const char* lock_name = ".sweep.lock";        // held while the combination runs
inline constexpr const char* master_log_name = "master.log";
inline constexpr const char* program_names[] = {"master_zornak", "learning_zornak.out",
                                                "greedy_layerwise_pretraining.out"};

// No results in the folder's output directory yet.
bool is_fresh(const std::string& folder);

}  // namespace zornak::tool
