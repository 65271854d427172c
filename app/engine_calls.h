// The engine's start and stop calls of the run, bound to the engine's
// interface (or to its placeholder while the engine does not link).
#pragma once

#include "convert/run.h"

EngineCalls IsamEngineCalls();
