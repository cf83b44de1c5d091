/*
 * Holds the driver's single staged template and hands out its address.
 */
#include "platform/StagedTemplate.h"

namespace {
StagedLowerLayer g_staged;
}

StagedLowerLayer* stagedLowerLayer() { return &g_staged; }
