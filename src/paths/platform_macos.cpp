#include "paths/platform_macos.h"

namespace paths {

const PlatformTable& platform() { return macos_table::kTable; }

}  // namespace paths
