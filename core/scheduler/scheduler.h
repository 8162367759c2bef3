#pragma once
// Routines: their records and JSON form, schedule evaluation, and the routine
// database. Every operation blocks its caller and may run on any thread.

#include "core/scheduler/records.h"   // IWYU pragma: export
#include "core/scheduler/poison.h"    // IWYU pragma: export
#include "core/scheduler/schedule.h"  // IWYU pragma: export
#include "core/scheduler/store.h"     // IWYU pragma: export
