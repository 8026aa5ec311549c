// Every entry point of the tables: the front end's and the engine's, and
// registration's own two. None is exported by name (the host reaches them
// through the tables only).
#ifndef NIMBULON_REGISTRATION_ENTRYPOINTS_H
#define NIMBULON_REGISTRATION_ENTRYPOINTS_H

#include "engine/EntryPoints.h"
#include "frontend/EntryPoints.h"
#include "host/stspi.h"

extern "C" {

// Registration and the table's own entries (registration/RegistrationEntryPoints.cpp).
sts_err_t stspi_terminate(void);
sts_err_t stspi_noop(void* a, void* b);

}  // extern "C"

#endif
