#include "status.h"
#include "common.h"
namespace zornak::tool {
int run_status(const status_options&, std::ostream&) { fail_tool("not yet"); }
}
