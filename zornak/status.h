// `zornak status`: how far a run is, and how to resume it.
#pragma once

#include <iosfwd>
#include <string>

namespace zornak::tool {

struct status_options {
  std::string output_dir;
  std::string configuration;  // optional: gives the exact resume command
  std::string run_dir = ".";
};

int run_status(const status_options& options, std::ostream& out);

}  // namespace zornak::tool
