// HbxJoxConfig: shows and changes the JOX controller's RAID configuration
// from the UEFI shell, through the firmware RAID driver's configuration
// protocol.
#pragma once

#include <efi/Efi.h>

#include "common/RaidConfigClient.h"
#include "common/ToolContext.h"

namespace uefi {

inline constexpr const char* kConfigFileName = "HbxJoxConfig.efi";
inline constexpr const char* kConfigProductName = "Tavix(R) HBX";
inline constexpr const char* kConfigToolVersion = "21.1.0.5003";
// The only controller the tool works on, and the driver it was built for.
inline constexpr const char* kJoxControllerName = "JOX";
constexpr UINT16 kExpectedDriverMajor = 21;
constexpr UINT16 kExpectedDriverMinor = 1;
// What the tool's own tables hold.
constexpr UINT8 kMaxPresentDisks = 32;
constexpr UINT8 kMaxArrays = 16;

constexpr UINT32 kConfigNamedOptionCount = 22;
constexpr UINT32 kConfigPositionalCount = 31;
constexpr UINT32 kConfigOptionCount = kConfigNamedOptionCount + kConfigPositionalCount;

// What one run of the tool works with.
struct ConfigState {
    RaidConfigClient client;
    // The controller the commands address; empty selects the first instance.
    const char* controller = "";
    const FirmwareVersionRecord* versionTable = nullptr;
    // One byte per disk slot, 1 = selected for the command.
    UINT8* selection = nullptr;
    UINT8 selectionSize = 0;
};

ConfigState& configState();

// The tool as the shared entry runs it; the option table is reset to its
// pristine rows first, so that every run parses from scratch.
const ToolDescription& configToolDescription();
EFI_STATUS EFIAPI configEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

int configMain(int argc, char** argv);
int runCommand(int argc, char** argv, UINT32 controllerCount, const char* const* controllers);
int validateOptions();
int checkParameterCount(const char* name, int argumentCount);

int showAllInformation(UINT32 controllerCount, const char* const* controllers);
int showStatus(UINT32 controllerCount, const char* const* controllers);
int showVersion(UINT32 controllerCount, const char* const* controllers);

// The change commands: 0 on success, 1 on failure (/X also 3: nothing to
// remove).
int createCommand();
int deleteCommand();
int resetMetadataCommand();
int markSparesCommand();
// Disk selection shared by the change commands; the codes index
// selectionText.
const char* selectionText(UINT8 code);
UINT32 parseDiskId(const char* text);
UINT8 parseDiskSelection(UINT32* ids, bool refuseSmart);
UINT8 selectDisks(UINT32& level, bool create, bool automatic);
UINT8 findVolumeByName(const char* name);
// Prints the driver's text for a non-zero status; always 1.
int reportStatus(UINT32 status);

// The recovery and acceleration commands: 0 on success, 1 on failure.
constexpr UINT8 kRecoveryMaster = 3;
constexpr UINT8 kRecoveryDisk = 2;
int recoveryDiskCommand(UINT8 which);
int concatCommand();
int deconcatCommand();
int removeAccelerationCommand();
int syncCommand();
// The only volume of the recovery level, or 255 when there is none or more.
UINT8 findRecoveryVolume();
void EFIAPI separationProgress(VOID* context, INT32 percent);

// "--Press a key to continue--" when /P was given; nothing otherwise.
void pauseIfAsked();

}  // namespace uefi
