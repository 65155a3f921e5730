// Permission rules of the four tools: collecting them (collect.h) and writing them (write.h).
#pragma once

#include "permissions/collect.h"
