// Discovery: the fast and deep scans that build the `Report`, and the `scan` command.
#pragma once

#include <iosfwd>

#include "model/model.h"
#include "paths/paths.h"

namespace discover {

// Never fails: whatever cannot be read is skipped.
model::Report scan(const paths::Paths& paths, bool deep, bool include_protected);

// `corvane scan`: a deep scan printed as the console report; returns the exit status.
int scan_command(const paths::Paths& paths, std::ostream& out, std::ostream& err);

}  // namespace discover
