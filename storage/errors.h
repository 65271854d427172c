// The engine's error numbers are part of its public interface
// (include/isam/errors.h); the engine's own code includes them by this name
// too.
#pragma once

#include "isam/errors.h"
