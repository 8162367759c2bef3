#include "core/store/sessions.h"
