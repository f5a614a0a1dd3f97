// `zornak status`: how far a run is, and how to resume it. The lines it
// shares with `zornak run` (the pretraining's progress and one line per
// evaluated epoch) are in run_text.h.
#pragma once

#include <iosfwd>
#include <string>

#include "zornak/run_text.h"

namespace zornak::tool {

struct status_options {
  std::string output_dir;
  std::string configuration;  // optional: gives the exact resume command
  std::string run_dir = ".";
};

int run_status(const status_options& options, std::ostream& out);

}  // namespace zornak::tool
