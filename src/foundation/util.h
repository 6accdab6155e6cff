// Both of the helpers that once shared this file, for the includes that
// still name it; new code includes the one it uses.
#pragma once

#include "foundation/human_bytes.h"
#include "foundation/random_token.h"
