// Permission rules of the four tools: collecting them (collect.h), each tool's spelling of one rule
// (spelling.h) and writing them (write.h).
#pragma once

#include "permissions/collect.h"
#include "permissions/spelling.h"
#include "permissions/write.h"
