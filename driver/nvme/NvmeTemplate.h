// The NVMe child's entry points and sizes, for the bus driver's child template.
#pragma once

#include "remapport/PortTemplates.h"

const ChildMiniportEntries* nvmeMiniportEntries();
