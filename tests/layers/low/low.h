#pragma once
// A lower layer that reaches up: the include check must refuse this file.

#include "tests/layers/high/high.h"
