// The entry every tool image starts in: it takes the shell's arguments, runs
// the tool's main routine and turns its result into the image's status.
#pragma once

#include <efi/Efi.h>

#include "ToolContext.h"

namespace uefi {

EFI_STATUS shellEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable, const ToolDescription& tool);

// ASCII copies of the shell's UTF-16 arguments (each unit's low byte), in one
// pool vector; null when the pool runs out, with nothing left allocated.
char** convertArguments(UINTN argc, CHAR16** argv);
void freeArguments(UINTN argc, char** argv);

}  // namespace uefi
