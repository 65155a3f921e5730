#include "discover/discover.h"

namespace discover {

model::Report scan(const paths::Paths& paths, bool deep, bool) {
    model::Report report;
    report.home = paths.home;
    report.store = paths.store;
    report.deep = deep;
    return report;
}

int scan_command(const paths::Paths&, std::ostream&, std::ostream&) { return 0; }

}  // namespace discover
