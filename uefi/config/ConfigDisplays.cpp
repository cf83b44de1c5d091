/*
 * Prints the tool's read-only console screens: a full dump, a shorter status report and a version
 * list. The three public functions walk the given controller names, fetch counts and records
 * through the client held in the shared ConfigState, and print one block per record. A record the
 * client cannot deliver is skipped without a message, so block numbers on screen can have gaps.
 * Int results are 0 for success and 1 when a screen gives up early.
 */
#include "ConfigTool.h"
#include "common/Console.h"
#include "common/Options.h"
#include "common/Text.h"

namespace uefi {

namespace {

// These two masks test stateFlags and match bits 6 and 24 of kStateFlagNames. The kAttr masks
// below test the separate attributes field, so the two groups must not be mixed.
constexpr UINT32 kPassThroughDisk = 1u << 6;
constexpr UINT32 kLockedDisk = 1u << 24;
constexpr UINT32 kAttrExternal = 0x8;
constexpr UINT32 kAttrHybridMember = 0x800;
constexpr UINT32 kAttrMbrShadowing = 0x2000;
constexpr UINT32 kAttrFourKBlocks = 0x8000;
// Compared for equality with a disk's usage, unlike the masks above.
constexpr UINT32 kUsageArrayMember = 2;
constexpr UINT32 kSeparationNotSafe = 1;
constexpr UINT32 kSeparationSafe = 2;

const char* const kSeparator = "----------------------------\n";

// Here bit is a position, not a mask, and must stay below 32 because it is used as a shift count
// on a 32-bit value. The line carries its own indent and newline.
struct StateFlagName {
    UINT8 bit;
    const char* line;
};

// Table order is print order. Bits without an entry, such as 14, 22 and 23, produce no line and
// show only in the raw hex value printed before the names.
const StateFlagName kStateFlagNames[] = {
    {0, "    SPARE_DISK\n"},
    {1, "    CONFIGURED_DISK\n"},
    {2, "    FAILED_DISK\n"},
    {3, "    USABLE_DISK\n"},
    {4, "    DETECTED_DISK\n"},
    {5, "    CLAIMED_DISK\n"},
    {6, "    PASSTHRU_DISK\n"},
    {7, "    OFFLINE_DISK\n"},
    {8, "    CONFIG_ON_DISK\n"},
    {9, "    DISK_SMART_EVENT_TRIGGERED\n"},
    {10, "    DISK_SMART_EVENT_SUPPORTED\n"},
    {11, "    FORMATTING_DISK\n"},
    {12, "    FORMAT_SUCCEEDED\n"},
    {13, "    FORMAT_FAILED\n"},
    {15, "    READ_CONFIG_NEEDED\n"},
    {16, "    CONFIG_IS_UPREV\n"},
    {17, "    DISK_WRITE_CACHE_DISABLED\n"},
    {18, "    UNKNOWN_DISK_Failure\n"},
    {19, "    DO_READ_CONFIG\n"},
    {20, "    POWERED_OFF_DISK\n"},
    {21, "    BOOTABLE_DISK\n"},
    {24, "    LOCKED_DISK\n"},
    {25, "    DISK_4K_BLOCK_SIZE\n"},
};

// high and low split a 64-bit block count so that it can be printed as two eight-digit halves:
// 0x123456789 gives 1 and 0x23456789, which print as 0x0000000123456789.
UINT32 high(UINT64 value) { return static_cast<UINT32>(value >> 32); }
UINT32 low(UINT64 value) { return static_cast<UINT32>(value); }
const char* yesNo(bool value) { return value ? "Yes" : "No"; }

// 255 is what the client answers when the driver cannot count: nothing to
// show, rather than 255 slots of whatever the record operation returns.
UINT8 knownCount(UINT8 count) { return count == 0xFF ? 0 : count; }

// The driver's texts are fixed-size fields that need not be terminated: they
// are printed from terminated copies.
struct DiskTexts {
    char serial[sizeof(RaidDiskRecord::serial) + 1];
    char model[sizeof(RaidDiskRecord::model) + 1];
};

// N comes from the destination array, but nothing checks it against fieldSize: the destination
// must have at least fieldSize + 1 characters, or the terminator lands outside it.
template <UINTN N>
void terminatedCopy(char (&to)[N], const char* from, UINTN fieldSize)
{
    copyBytes(to, from, fieldSize);
    to[fieldSize] = '\0';
}

// Returned by value, so the texts no longer depend on the record they came from.
DiskTexts textsOf(const RaidDiskRecord& disk)
{
    DiskTexts texts;
    terminatedCopy(texts.serial, disk.serial, sizeof(disk.serial));
    terminatedCopy(texts.model, disk.model, sizeof(disk.model));
    return texts;
}

// The firmware keeps this name for a member it hides from the volume list.
bool isHiddenMember(const RaidVolumeRecord& volume)
{
    static const char kMember[] = "##WUPA_MEMBER##";
    // Keeps the comparison below from reading past the end of the name field if the marker is ever
    // lengthened.
    static_assert(sizeof(kMember) <= sizeof(RaidVolumeRecord::name));
    // The length includes the marker's terminator, 16 characters in all, so a name that merely
    // begins with the marker does not count as a member.
    return textCompareN(volume.name, kMember, sizeof(kMember)) == 0;
}

void showDisks(ConfigState& state, const char* controller)
{
    const UINT8 count = knownCount(state.client.getDiskCount(controller));
    // knownCount leaves at most 254, so the 8-bit index can reach count and end the loop without
    // wrapping.
    for (UINT8 i = 0; i < count; ++i) {
        RaidDiskRecord disk;
        // The record is read only after a zero result. A failed slot still uses up its number:
        // with four slots and the second failing, the headings run 1 / 4, 3 / 4, 4 / 4.
        if (state.client.getDiskInfo(controller, i, &disk) != 0) {
            continue;
        }
        const DiskTexts texts = textsOf(disk);
        consolePrintf(" Disk %d / %d\n", i + 1, count);
        consolePrintf(" Drive: %s\n", texts.model);
        consolePrintf(" SerialNo:%s\n", texts.serial);
        // A pass-through disk gets only its total; the free block count is printed for the other
        // disks.
        if ((disk.stateFlags & kPassThroughDisk) != 0) {
            consolePrintf(" TotalBlks:0x%08lx%08lx\n", high(disk.totalBlocks), low(disk.totalBlocks));
        } else {
            consolePrintf(" FreeBlks:0x%08lx%08lx     TotalBlks:0x%08lx%08lx\n", high(disk.freeBlocks),
                          low(disk.freeBlocks), high(disk.totalBlocks), low(disk.totalBlocks));
        }
        consolePrintf(" DeviceId:%d.%d (%s)\n", state.client.getDiskIdMajor(controller, disk.diskId),
                      state.client.getDiskIdMinor(controller, disk.diskId),
                      state.client.getStateText(controller, disk.stateCode));
        consolePrintf(" Type:%s\n", state.client.getDiskTypeText(controller, disk.diskId));
        const UINT32 kind = state.client.getDiskInterfaceKind(controller, disk.diskId);
        const UINT32 subKind = state.client.getDiskInterfaceSubKind(controller, disk.diskId);
        consolePrintf(" Interface:%s\n", state.client.getInterfaceText(controller, kind, subKind));
        consolePrintf(" IsSsd:%d\n", disk.solidState);
        consolePrintf(" State:(0x%lx)    Array:0x%x\n", disk.stateFlags, disk.arrayIndex);
        // Several flags can be set at once, so the whole table is tried. With stateFlags 0x42,
        // bits 1 and 6 match and print CONFIGURED_DISK and PASSTHRU_DISK.
        for (const StateFlagName& flag : kStateFlagNames) {
            if ((disk.stateFlags & (1u << flag.bit)) != 0) {
                consolePrintf("%s", flag.line);
            }
        }
        consolePrintf(" HybridDrive member:%s\n", yesNo((disk.attributes & kAttrHybridMember) != 0));
        consolePrintf(" MBR shadowing supported:%s\n", yesNo((disk.attributes & kAttrMbrShadowing) != 0));
        pauseIfAsked();
    }
    const UINT8 present = state.client.getPresentDiskCount(controller);
    consolePrintf("%s", kSeparator);
    consolePrintf(" Total Physical Disks on %s controller: %d\n", controller, present);
    // The subtraction is done only when count is larger, so an unknown count, turned into 0,
    // reports 0 missing rather than a negative number. Four slots with three present give 1.
    consolePrintf(" Total Missing Disks on %s controller: %d\n\n", controller, count > present ? count - present : 0);
    pauseIfAsked();
}

void showVolumes(ConfigState& state, const char* controller)
{
    consolePrintf("RAID Volumes\n");
    const UINT8 count = knownCount(state.client.getVolumeCount(controller));
    // Counts the volumes really printed, while the headings use the raw slot count. Three slots
    // with the second hidden show 1 / 3 and 3 / 3, then a total of 2.
    UINT32 shown = 0;
    for (UINT8 i = 0; i < count; ++i) {
        RaidVolumeRecord volume;
        if (state.client.getVolumeInfo(controller, i, &volume) != 0 || isHiddenMember(volume)) {
            continue;
        }
        ++shown;
        consolePrintf("Volume %d / %d\n", i + 1, count);
        // The precision stops the print after 16 characters, so a name that fills its field needs
        // no terminator.
        consolePrintf(" SerialNo:%.16s\n", volume.name);
        consolePrintf(" RaidLevel:%R     TargetId:0x%x     MemberDisks:%d         StripSize:%dKB\n", volume.levelMask,
                      volume.targetId, volume.diskCount, volume.stripKb);
        consolePrintf(" TotalBlocks: 0x%08lx%08lx  Domains/Mirrors:%d\n", high(volume.totalBlocks),
                      low(volume.totalBlocks), volume.domains);
        consolePrintf(" Array:%d\n", volume.arrayIndex);
        consolePrintf(" MapState:%d     MigrState:%d    MigrType:%d\n", volume.mapState, volume.migrationState,
                      volume.migrationType);
        pauseIfAsked();
    }
    consolePrintf("%s", kSeparator);
    consolePrintf(" Total Volumes = %d\n\n", shown);
}

void showArrays(ConfigState& state, const char* controller)
{
    consolePrintf("RAID Arrays\n");
    const UINT8 count = knownCount(state.client.getArrayCount(controller));
    // As with volumes, the total leaves out slots whose record could not be fetched.
    UINT32 shown = 0;
    for (UINT8 i = 0; i < count; ++i) {
        RaidArrayRecord array;
        if (state.client.getArrayInfo(controller, i, &array) != 0) {
            continue;
        }
        ++shown;
        consolePrintf("Array %d / %d\n", i + 1, count);
        consolePrintf(" NumDisks:%d     RAIDDevs:%d\n", array.diskCount, array.volumeCount);
        consolePrintf(" State:%d     TotalMB: %ld         FreeMB:%ld\n", array.state, array.totalMb, array.freeMb);
        pauseIfAsked();
    }
    consolePrintf("%s", kSeparator);
    consolePrintf(" Total Arrays = %d\n\n", shown);
}

void showNuvellVolume(ConfigState& state, const char* controller)
{
    consolePrintf("Nuvell Volume\n");
    NuvellVolumeRecord nuvell;
    // Zeroed first so that a field the call leaves untouched reads as 0; a separation mode of 0
    // then prints as Unknown.
    fillBytes(&nuvell, 0, sizeof(nuvell));
    // A nonzero result is shown as an absent volume, not as an error, and the screen carries on to
    // its separator.
    if (state.client.getNuvellVolumeInfo(controller, &nuvell) != 0) {
        consolePrintf("(Not present)\n");
    } else {
        char name[sizeof(nuvell.name) + 1];
        terminatedCopy(name, nuvell.name, sizeof(nuvell.name));
        const char* mode = nuvell.separationMode == kSeparationNotSafe ? "Not safe"
                           : nuvell.separationMode == kSeparationSafe  ? "Safe"
                                                                      : "Unknown";
        consolePrintf(" Name: %s\n", name);
        consolePrintf(" Separation mode: %s\n", mode);
        consolePrintf(" TotalBlocks: 0x%08lx%08lx\n", high(nuvell.totalBlocks), low(nuvell.totalBlocks));
        pauseIfAsked();
    }
    consolePrintf("%s", kSeparator);
}

// The indexes of the volumes on the disk's array, as "(0,1)".
void listVolumesOfDisk(ConfigState& state, const char* controller, const RaidDiskRecord& disk, UINT8 volumeCount)
{
    // Tells whether the opening parenthesis is out. It selects "(" or "," before an index and
    // makes sure the list is closed only if it was opened: volumes 0 and 2 give "(0", ",2", ")",
    // and no match prints nothing.
    bool any = false;
    for (UINT8 v = 0; v < volumeCount; ++v) {
        RaidVolumeRecord volume;
        if (state.client.getVolumeInfo(controller, v, &volume) != 0 || volume.arrayIndex != disk.arrayIndex) {
            continue;
        }
        // Ends the whole listing, not just this volume. Indexes already printed stay and are
        // closed below. The disk is asked about only when the volume is accelerated.
        if (state.client.isVolumeAccelerated(controller, &volume) != 0 &&
            state.client.isDiskHiddenFromVolumeList(controller, &disk) != 0) {
            break;
        }
        consolePrintf(any ? ",%d" : "(%d", v);
        any = true;
    }
    if (any) {
        consolePrintf(")");
    }
}

// Unlike showVolumes, this report keeps volumes bearing the member name but prints fewer fields
// for them; what it drops is whatever the client reports as hidden.
void showStatusOf(ConfigState& state, const char* controller)
{
    consolePrintf("\n\n--%s CONTROLLER--", controller);
    const UINT8 volumeCount = knownCount(state.client.getVolumeCount(controller));
    consolePrintf(volumeCount == 0 ? "\n--VOLUME INFORMATION--\n    (None found)\n" : "\n--VOLUME INFORMATION--\n");
    // One buffer serves both loops and is overwritten by each formatCapacity call, so it must be
    // printed before the next one.
    char capacity[kCapacityTextSize];
    for (UINT8 i = 0; i < volumeCount; ++i) {
        RaidVolumeRecord volume;
        if (state.client.getVolumeInfo(controller, i, &volume) != 0 ||
            state.client.isVolumeHidden(controller, &volume) != 0) {
            continue;
        }
        const bool member = isHiddenMember(volume);
        consolePrintf("\nName:          %.16s\n", volume.name);
        consolePrintf("Index:         %d\n", i);
        if (!member) {
            consolePrintf("RAID Level:    %s\n", state.client.getStateText(controller, volume.levelCode));
        }
        formatCapacity(capacity, volume.totalBlocks, true, false);
        consolePrintf("Size:          %s\n", capacity);
        if (!member) {
            consolePrintf("Strip Size:    %dKB\n", volume.stripKb);
            consolePrintf("Num Disks:     %d\n", volume.diskCount);
        }
        consolePrintf("State:         %s\n", state.client.getStateText(controller, volume.stateCode));
        consolePrintf("Bootable:      %s\n", yesNo(volume.bootable != 0));
        if (!member && state.client.isVolumeAccelerated(controller, &volume) != 0) {
            consolePrintf("QEL:   Yes\n");
            consolePrintf("Cache Mode:    %s (%s)\n", state.client.getStateText(controller, volume.cacheModeCode),
                          state.client.getStateText(controller, volume.cacheModeStateCode));
        }
        pauseIfAsked();
    }

    consolePrintf("\n--DISK INFORMATION--\n");
    const UINT8 diskCount = knownCount(state.client.getDiskCount(controller));
    for (UINT8 i = 0; i < diskCount; ++i) {
        RaidDiskRecord disk;
        // Records without a disk id are left out here, although showDisks prints them.
        if (state.client.getDiskInfo(controller, i, &disk) != 0 || disk.diskId == kNoDiskId) {
            continue;
        }
        const DiskTexts texts = textsOf(disk);
        consolePrintf("\nID:            %d.%d %s\n", state.client.getDiskIdMajor(controller, disk.diskId),
                      state.client.getDiskIdMinor(controller, disk.diskId),
                      (disk.attributes & kAttrExternal) != 0 ? "(External)" : "");
        consolePrintf("Type:          %s\n", state.client.getDiskTypeText(controller, disk.diskId));
        const UINT32 kind = state.client.getDiskInterfaceKind(controller, disk.diskId);
        const UINT32 subKind = state.client.getDiskInterfaceSubKind(controller, disk.diskId);
        consolePrintf("Interface:     %s\n", state.client.getInterfaceText(controller, kind, subKind));
        // The line is left open on purpose: the volume list may follow on it, and the newline that
        // starts the Size text ends it.
        consolePrintf("State:         %s", state.client.getStateText(controller, disk.stateCode));
        // Volumes are listed for array members and for locked disks, whatever the usage of the
        // latter. The volume count from the first half of the report is reused as the search
        // range.
        if ((disk.usage == kUsageArrayMember || (disk.stateFlags & kLockedDisk) != 0) && volumeCount != 0) {
            listVolumesOfDisk(state, controller, disk, volumeCount);
        }
        formatCapacity(capacity, disk.totalBlocks, false, (disk.attributes & kAttrFourKBlocks) != 0);
        consolePrintf("\nSize:          %s\n", capacity);
        consolePrintf("Serial Number: %s\n", texts.serial);
        consolePrintf("Model Number:  %s\n", texts.model);
        pauseIfAsked();
    }
}

}  // namespace

// Does nothing unless option P was given, so callers can call it after any block.
void pauseIfAsked()
{
    if (!isOptionGiven("P")) {
        return;
    }
    // The carriage return leaves the cursor at the start of the line, so the blanks printed after
    // the key overwrite the prompt. They must cover its full width if the text changes.
    consolePrintf("--Press a key to continue--\r");
    waitForKey();
    consolePrintf("                           \r");
}

// Returns 0 even when records were skipped; an empty controller list prints just the heading.
int showAllInformation(UINT32 controllerCount, const char* const* controllers)
{
    ConfigState& state = configState();
    consolePrintf("--CONTROLLER INFORMATION--\n\n");
    for (UINT32 c = 0; c < controllerCount; ++c) {
        const char* controller = controllers[c];
        consolePrintf("Controller Name:  %s\n\n", controller);
        consolePrintf("Physical Disks Controlled by JOX on this controller:\n");
        showDisks(state, controller);
        showVolumes(state, controller);
        showArrays(state, controller);
        showNuvellVolume(state, controller);
    }
    return 0;
}

int showStatus(UINT32 controllerCount, const char* const* controllers)
{
    // Checked before any controller is queried, so with DS the status report is not printed at
    // all.
    if (isOptionGiven("DS")) {
        consolePrintf("Status disply for individual disks currently disabled\n");
        return 1;
    }
    ConfigState& state = configState();
    for (UINT32 c = 0; c < controllerCount; ++c) {
        showStatusOf(state, controllers[c]);
    }
    return 0;
}

int showVersion(UINT32 controllerCount, const char* const* controllers)
{
    ConfigState& state = configState();
    consolePrintf("%s %s Version: %s\n", kConfigProductName, kConfigFileName, kConfigToolVersion);
    for (UINT32 c = 0; c < controllerCount; ++c) {
        const FirmwareVersionRecord* table = state.client.getVersionTable(controllers[c]);
        // The first controller without a table ends the screen with 1. Versions already printed
        // stay, and later controllers are not asked.
        if (table == nullptr) {
            consolePrintf("ERROR: failed to retrieve version table from driver.  Exiting\n");
            return 1;
        }
        consolePrintf("%s %s EFI Driver Version  : %d.%d.%d.%d\n", kConfigProductName, controllers[c], table->major,
                      table->minor, table->hotfix, table->build);
    }
    // Printed only once all tables were retrieved. It is advice to the reader: this function does
    // not compare the versions, and its result does not depend on them.
    consolePrintf("The tool and the driver must carry the same major and minor version.\n");
    return 0;
}

}  // namespace uefi
