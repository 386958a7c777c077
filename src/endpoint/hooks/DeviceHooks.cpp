/*
 * Gives the abstract device interface its one out-of-line definition.
 */
#include "endpoint/hooks/DeviceHooks.h"

// The only non-pure virtual; Itanium-ABI compilers emit the vtable with it.
DeviceHooks::~DeviceHooks() = default;
