// How the cache's own checks end. Every check first writes its level-2 line
// (the text names the check); those that run only with checks on ask
// nvcChecksOn first.
#pragma once

#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

inline bool nvcChecksOn() { return engineGlobals().conditionalChecksForRelease != 0; }

inline void nvcCheckFailed() { qobAbort(kQobAbortEngineCheck); }
