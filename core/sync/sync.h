#pragma once
// The phone sync server: its errors, the request side of its routes, pairing,
// the paired-device store and the serving loop over them. The router and the
// connections behind the loop stay internal to it.

#include "core/sync/address.h"   // IWYU pragma: export
#include "core/sync/api.h"       // IWYU pragma: export
#include "core/sync/app.h"       // IWYU pragma: export
#include "core/sync/auth.h"      // IWYU pragma: export
#include "core/sync/error.h"     // IWYU pragma: export
#include "core/sync/limits.h"    // IWYU pragma: export
#include "core/sync/routines.h"  // IWYU pragma: export
#include "core/sync/server.h"    // IWYU pragma: export
