#include "init.h"
#include "common.h"
namespace zornak::tool {
int run_init(const init_options&, std::ostream&, std::ostream&) { fail_tool("not yet"); }
}
