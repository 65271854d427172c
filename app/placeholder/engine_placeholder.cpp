// Stands in for the engine's start and stop until the engine links: every
// call succeeds and does nothing. Linked only when DB2_ENGINE_PLACEHOLDER is ON.
#include "isam/isam.h"

IsamError InitInstanceRegistry(int, int) { return 0; }
IsamError StartIsam(std::int16_t, std::int16_t, std::int16_t) { return 0; }
IsamError StopIsam() { return 0; }
IsamError SetIsamLockMode(std::int16_t) { return 0; }
