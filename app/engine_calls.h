// The engine's start and stop calls of the run, bound to the engine's
// interface.
#pragma once

#include "convert/run_options.h"

EngineCalls IsamEngineCalls();
