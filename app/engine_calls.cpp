/*
 * Binds the engine's four functions into the table a run uses.
 */
#include "app/engine_calls.h"

#include "isam/isam.h"

EngineCalls IsamEngineCalls() {
  return EngineCalls{&InitInstanceRegistry, &StartIsam, &StopIsam, &SetIsamLockMode};
}
