// What both systems' message boxes share: the observer, the echo on standard
// error and whether a box may wait for an answer; not part of the layer's
// interface.
#pragma once

#include "port/types.h"

namespace port::detail {

// Tells the observer and standard error of one box, and returns whether the
// program lets a box wait for an answer (only Windows shows one at all).
bool TellMessageBox(LPCWSTR lpText, LPCWSTR lpCaption);

}  // namespace port::detail
