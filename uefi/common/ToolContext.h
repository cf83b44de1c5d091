// What one run of a tool knows about its firmware and itself. A tool image
// runs once per load, so the state is the image's own; shellEntry fills it
// afresh at every start.
#pragma once

#include <efi/Efi.h>

namespace uefi {

struct OptionEntry;

// What a tool hands the shared entry: its main routine, its option table and
// the texts of its help screen.
struct ToolDescription {
    int (*main)(int argc, char** argv);
    OptionEntry* options;
    UINT32 optionCount;
    const char* banner;
    const char* fileName;
};

struct ToolContext {
    EFI_HANDLE imageHandle = nullptr;
    EFI_SYSTEM_TABLE* systemTable = nullptr;
    EFI_BOOT_SERVICES* bootServices = nullptr;
    EFI_RUNTIME_SERVICES* runtimeServices = nullptr;
    const ToolDescription* tool = nullptr;
    // The console output protocol once looked up (the system table's, else
    // located); looked up once per run.
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* conOut = nullptr;
    bool conOutLookedUp = false;
    UINT8 attribute = 7;
    int argc = 0;
    char** argv = nullptr;
};

ToolContext& toolContext();

// Pool memory of the boot services; null when the firmware refuses.
void* poolAllocate(UINTN size);
void poolFree(void* buffer);

}  // namespace uefi
