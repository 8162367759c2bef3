#pragma once
// The user interface's side of the core interface: every record, enumeration,
// error, object class and free function of the core (generated from
// core/ffi/tavelin.idl), over the call routine and the load-time check of
// runtime.h. Link it with libtavelin_core.so and nothing else of the core.

#include "bindings_generated.h"   // IWYU pragma: export
#include "ui/bindings/runtime.h"  // IWYU pragma: export
