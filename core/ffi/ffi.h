#pragma once
// The core interface as core code sees it: the generated records,
// enumerations and errors with their codecs, the object classes the exports
// hand out, and the proxies of the user interface's callback objects
// (CallbackHandlerFfiBrowserDriver, CallbackHandlerFfiAgentEvents), over the
// buffers, codec and counted objects of this folder. Any thread.

#include "core/ffi/buffer.h"  // IWYU pragma: export
#include "core/ffi/codec.h"   // IWYU pragma: export
#include "core/ffi/object.h"  // IWYU pragma: export
#include "ffi_generated.h"    // IWYU pragma: export
