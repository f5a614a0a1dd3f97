#include "check.h"
#include "common.h"
namespace zornak::tool {
int run_check(const check_options&, std::ostream&) { fail_tool("not yet"); }
}
