#pragma once
// A higher layer; the lower one may not include it.
