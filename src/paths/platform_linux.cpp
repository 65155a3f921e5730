#include "paths/platform_linux.h"

namespace paths {

const PlatformTable& platform() { return linux_table::kTable; }

}  // namespace paths
