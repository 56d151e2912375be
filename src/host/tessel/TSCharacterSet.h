// Character sets inside the framework: membership for string trimming and search.
#pragma once

#include "host/tessel/TSInternal.h"

namespace ts {
bool charset_contains(TSCharacterSetRef set, UTF32Char c);
}
