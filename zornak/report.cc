#include "report.h"
#include "common.h"
namespace zornak::tool {
int run_report(const report_options&, std::ostream&) { fail_tool("not yet"); }
}
