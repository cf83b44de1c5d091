// HbxJoxConfig's commands for recovery volumes and accelerated volumes: /EM,
// /ER, /CONCAT, /DECONCAT, /RA and /SD.
#include "ConfigTool.h"
#include "common/Console.h"
#include "common/Options.h"
#include "common/Text.h"

namespace uefi {

namespace {

// Compared for equality with the whole levelMask, so a record with further bits set does not count
// as a recovery volume.
constexpr UINT32 kLevelRecovery = 16;
constexpr UINT8 kFeatureRecovery = 5;
constexpr UINT8 kFeatureAcceleration = 7;
// Read together with the next flag: a disk that has this bit without 0x800 belongs to a discrete
// volume, which makes deconcatCommand ask before it goes on.
constexpr UINT32 kAttrNuvellMember = 0x200;
constexpr UINT32 kAttrNuvellIntegrated = 0x800;
constexpr UINT32 kVolumeFlagLocked = 0x2000;
constexpr UINT32 kMapStateFailed = 3;
constexpr UINT32 kSyncBlock = 512;

bool quiet()
{
    return isOptionGiven("Q");
}

// /Q implies /Y here, as a question would be output too. deconcatCommand does not use this for its
// discrete volumes.
bool skipQuestions()
{
    return isOptionGiven("Y") || isOptionGiven("Q");
}

// A volume record with its name and pair identifier terminated: the driver
// fills both fields to the last byte when they are that long.
struct VolumeView {
    RaidVolumeRecord record;
    // The extra byte is for the terminator. Code that prints the name or passes on the pair
    // identifier should use these copies and not the fields in record.
    char name[sizeof(RaidVolumeRecord::name) + 1];
    char pairId[sizeof(RaidVolumeRecord::pairId) + 1];
};

bool readVolume(ConfigState& state, UINT8 index, VolumeView& view)
{
    // Clearing the whole view first is what terminates the copies: they fill all but the last byte
    // of each array, and that byte stays zero.
    fillBytes(&view, 0, sizeof(view));
    if (state.client.getVolumeInfo(state.controller, index, &view.record) != 0) {
        return false;
    }
    copyBytes(view.name, view.record.name, sizeof(view.record.name));
    copyBytes(view.pairId, view.record.pairId, sizeof(view.record.pairId));
    return true;
}

// Returns the first readable volume that the driver reports as accelerated and leaves its record
// in view. 0xFF means none was found; view then holds whatever was read last and must not be used.
UINT8 findAcceleratedVolume(ConfigState& state, VolumeView& view)
{
    const UINT8 volumes = state.client.getVolumeCount(state.controller);
    for (UINT8 v = 0; v < volumes && v != 0xFF; ++v) {
        if (readVolume(state, v, view) && state.client.isVolumeAccelerated(state.controller, &view.record) != 0) {
            return v;
        }
    }
    return 0xFF;
}

// The acceleration commands need the feature and exactly the one accelerated
// volume; both refusals read the same wherever they are met.
bool acceleratedVolumeToActOn(ConfigState& state, VolumeView& view)
{
    if (state.client.isFeatureSupported(state.controller, kFeatureAcceleration) == 0) {
        consolePrintf("ERROR: QEL is not supported\n");
        return false;
    }
    // The index is used only to tell whether there is a volume. The commands work on the view that
    // the search filled in on the way.
    if (findAcceleratedVolume(state, view) == 0xFF) {
        consolePrintf("ERROR: No volumes in QEL found\n");
        return false;
    }
    return true;
}

// Turns the status of concatenate into a complete line, newline included. Codes 9 and 15 have no
// text here and read as unknown; deconcatCommand handles these two itself.
const char* concatResultText(UINT16 status)
{
    switch (status) {
    case 0: return "Success\n";
    case 1: return "Write to fast disk failed\n";
    case 2: return "Write to slow disk failed\n";
    case 3: return "Flushing written data to fast media failed\n";
    case 4: return "Flushing written data to slow media failed\n";
    case 5: return "Fast disk capacity is larger than slow disk capacity\n";
    case 6: return "Fast disk too small\n";
    case 7: return "Fast disk not found\n";
    case 8: return "Slow disk not found\n";
    case 10: return "Invalid migration size\n";
    case 11: return "Read from slow media failed\n";
    case 12: return "Unsupported fast drive\n";
    case 13: return "Unsupported processor or platform\n";
    case 14: return "Internal error\n";
    case 16: return "Selected disks belong to different hybrid drives\n";
    case 17: return "Only one hybrid drive member disk selected\n";
    case 18: return "Disks with MBR shadowing are not allowed for Nuvell Volume creation.\n";
    default: return "Unknown status\n";
    }
}

// Carries the progress display from one callback to the next: last is the percentage already drawn
// and width the number of marks in a full bar, so with 40 each mark stands for 2.5 percent.
struct SeparationBar {
    INT32 last = 0;
    INT32 width = 40;
    // A driver that reports 0% first would otherwise get the frame twice.
    bool framed = false;
};

}  // namespace

// Returns the index of the only recovery volume. None and more than one both give 0xFF, so a
// caller never acts on an arbitrary choice between two. A volume whose record cannot be read is
// passed over.
UINT8 findRecoveryVolume()
{
    ConfigState& state = configState();
    const UINT8 volumes = state.client.getVolumeCount(state.controller);
    UINT8 found = 0xFF;
    for (UINT8 v = 0; v < volumes && v != 0xFF; ++v) {
        RaidVolumeRecord record;
        fillBytes(&record, 0, sizeof(record));
        if (state.client.getVolumeInfo(state.controller, v, &record) != 0 || record.levelMask != kLevelRecovery) {
            continue;
        }
        if (found != 0xFF) {
            return 0xFF;
        }
        found = v;
    }
    return found;
}

// Runs /EM and /ER, which differ only in the value of which. The feature, the volume and the
// action are checked in that order before enableRecoveryDisk changes anything, and each refusal
// returns 1.
int recoveryDiskCommand(UINT8 which)
{
    ConfigState& state = configState();
    if (state.client.isFeatureSupported(state.controller, kFeatureRecovery) == 0) {
        consolePrintf("ERROR: YVN is not supported\n");
        return 1;
    }
    const UINT8 index = findRecoveryVolume();
    VolumeView view;
    // The index is tested first, so the "none" value 0xFF is never sent to the driver as a volume
    // number.
    if (index == 0xFF || !readVolume(state, index, view)) {
        consolePrintf("ERROR: No valid recovery volumes available.\n");
        return 1;
    }
    // Here 0 means refused, whereas enableRecoveryDisk below returns 0 for success.
    if (state.client.checkRecoveryAction(state.controller, index, which) == 0) {
        consolePrintf("ERROR: Invalid Recovery Volume action.\n");
        return 1;
    }
    const char* enabled = which == kRecoveryMaster ? "Master" : "Recovery";
    const char* disabled = which == kRecoveryMaster ? "Recovery" : "Master";
    if (!quiet()) {
        consolePrintf("Enabling %s Disk on volume \"%s\"...\n", enabled, view.name);
    }
    if (state.client.enableRecoveryDisk(state.controller, index, which) != 0) {
        consolePrintf("ERROR: Unknown result when attempting to enable %s disk on \"%s\".\n", enabled, view.name);
        return 1;
    }
    if (!quiet()) {
        consolePrintf("%s Disk enabled and %s Disk disabled.\nVolume \"%s\" is now in On-Request mode.\n", enabled,
                      disabled, view.name);
    }
    return 0;
}

int concatCommand()
{
    ConfigState& state = configState();
    char* fast = nullptr;
    char* slow = nullptr;
    char* start = nullptr;
    getOptionParameters("CONCAT", 3, &fast, &slow, &start);
    if (fast == nullptr || slow == nullptr || start == nullptr) {
        consolePrintf("Wrong parameters!\n");
        return 1;
    }
    // The empty string needs its own test, since a check of digits alone may find nothing wrong
    // with it. Requiring digits also keeps out signs and prefixes such as 0x.
    if (*start == '\0' || !isAllDigits(start)) {
        consolePrintf("Wrong parameters! '%s' is not numeric value\n", start);
        return 1;
    }
    // The driver takes a 32-bit start: a larger one would move data from a
    // block the user never named.
    const INT64 lba = parseNumber(start, nullptr, 10);
    // The number is kept in 64 bits until it has passed: 4294967295 is accepted, 4294967296 is
    // refused, and the casts below then lose nothing.
    if (lba < 0 || lba > 0xFFFFFFFFll) {
        consolePrintf("Wrong parameters! '%s' is beyond the last 32-bit LBA\n", start);
        return 1;
    }
    consolePrintf("Trying to concatenate %s and %s, migrationStart = %u LBA\n", fast, slow, static_cast<UINT32>(lba));
    const UINT16 status = state.client.concatenate(state.controller, fast, slow, static_cast<UINT32>(lba));
    consolePrintf("%s", concatResultText(status));
    // The driver's code goes no further than the printed text; the caller sees 0 or 1, and
    // finishChange acts only on 0.
    return status == 0 ? 0 : 1;
}

// Called by the driver while deconcatenate runs, with the SeparationBar as its context. Each
// report adds only the marks that are new since the last one accepted.
void EFIAPI separationProgress(VOID* context, INT32 percent)
{
    SeparationBar& bar = *static_cast<SeparationBar*>(context);
    // -1 is the error report and has to be recognised before the range check, which would silently
    // drop it as a step back.
    if (percent == -1) {
        consolePrintf("\nSeparation error\n");
        return;
    }
    // The driver's count is not trusted to stay on the bar: a step back
    // would draw the same stretch twice.
    if (percent < bar.last || percent > 100) {
        return;
    }
    if (bar.last == 0 && !bar.framed) {
        bar.framed = true;
        consolePrintf(" 0%%|");
        for (INT32 i = 0; i < bar.width; ++i) {
            consolePrintf(" ");
        }
        // The second line is indented by four spaces, the width of " 0%|" above, so the marks run
        // exactly under the frame.
        consolePrintf("|100%%\n    ");
    }
    // Subtracts two rounded-down positions instead of rounding the difference, so the marks add up
    // to exactly 40 at 100 percent. Going from 7 to 10 draws 10*40/100 - 7*40/100 = 4 - 2 = 2
    // marks, and from 10 to 11 draws none.
    for (INT32 n = percent * bar.width / 100 - bar.last * bar.width / 100; n > 0; --n) {
        consolePrintf("#");
    }
    bar.last = percent;
    if (percent == 100) {
        consolePrintf("\nSeparation completed successfully\n");
    }
}

int deconcatCommand()
{
    ConfigState& state = configState();
    char* mode = nullptr;
    getOptionParameters("DECONCAT", 1, &mode);
    if (mode == nullptr) {
        consolePrintf("Wrong parameters!\n");
        return 1;
    }
    // The counts 5 and 7 include the terminator, so "safely" is not accepted as "safe". An unknown
    // word is refused before any disk is examined.
    const bool safe = textCompareN(mode, "safe", 5) == 0;
    if (!safe && textCompareN(mode, "unsafe", 7) != 0) {
        consolePrintf("Invalid parameter: %s\n", mode);
        return 1;
    }
    bool discrete = false;
    // selectionSize is the driver's slot count that runCommand stored, here capped at
    // kMaxPresentDisks.
    const UINT8 slots = state.selectionSize < kMaxPresentDisks ? state.selectionSize : kMaxPresentDisks;
    for (UINT8 i = 0; i < slots; ++i) {
        RaidDiskRecord record;
        fillBytes(&record, 0, sizeof(record));
        if (state.client.getDiskInfo(state.controller, i, &record) != 0) {
            continue;
        }
        // With attributes 0x200 the disk counts as discrete; with 0xA00 the integrated bit is set
        // too and it does not.
        if ((record.attributes & kAttrNuvellMember) != 0 && (record.attributes & kAttrNuvellIntegrated) == 0) {
            consolePrintf("Discrete Nuvell Volume found.\n");
            discrete = true;
        }
    }
    if (discrete) {
        // Asked even under /Y and /Q: the step cannot be undone with this driver.
        consolePrintf("System Acceleration with Tavix(R) Nuvell(TM) Memory Z90 Series is not\n");
        consolePrintf("supported in this version of the Tavix Hobrix driver.\n");
        consolePrintf("Once disabled it will not be possible to enable again using 19.0 or later\n");
        consolePrintf("HBX driver versions. Are you sure you want to deconcatenate volume? (y / n)");
        // Declining returns 1, so finishChange neither prints the restart notice nor ends a
        // configuration command.
        if (!askYesNo()) {
            consolePrintf("Deconcatenation aborted by user.\n");
            return 1;
        }
    }
    consolePrintf("Deconcatenating...\n");
    // The bar and the progress record live on this stack frame, and the callback gets only a
    // pointer to the bar. They have to stay in scope until deconcatenate has returned.
    SeparationBar bar;
    SeparationProgress progress{separationProgress, &bar};
    switch (state.client.deconcatenate(state.controller, safe ? 1 : 0, &progress)) {
    case 0:
        consolePrintf("Deconcatenate done.\n");
        return 0;
    case 9:
        consolePrintf("No concatenated volumes present.\n");
        return 1;
    case 15:
        consolePrintf("Deconcatenation succeeded but preserving user data failed.\n");
        return 1;
    default:
        return 1;
    }
}

int removeAccelerationCommand()
{
    ConfigState& state = configState();
    VolumeView view;
    if (!acceleratedVolumeToActOn(state, view)) {
        return 1;
    }
    if (!skipQuestions()) {
        // Resuming from hibernation changes only the wording of the warning; the removal itself is
        // the same.
        if (state.client.isHibernateResume(state.controller) != 0) {
            consolePrintf("WARNING: ALL UNSYNCHRONIZED DATA IN THE CACHE DEVICE WILL BE LOST!\n If you are resuming "
                          "from Hibernate, a full reboot will be required.\n\n");
        } else {
            consolePrintf("WARNING: ALL UNSYNCHRONIZED DATA IN THE CACHE DEVICE WILL BE LOST!\n\n");
        }
        consolePrintf("Are you sure you want to remove QEL from volume? (y/n)");
        if (!askYesNo()) {
            return 1;
        }
    }
    if (!quiet()) {
        consolePrintf("Removing QEL...\n");
    }
    UINT8 singleDiskRemoved = 0;
    // The volume is identified by the terminated copy of its pair identifier. singleDiskRemoved
    // starts at 0, so the extra message appears only if the driver sets it.
    const UINT32 status = state.client.removeAcceleration(state.controller, view.pairId, &singleDiskRemoved);
    if (status != 0) {
        return reportStatus(status);
    }
    if (!quiet()) {
        consolePrintf("Successfully removed QEL.\n");
        consolePrintf(singleDiskRemoved != 0 ? "Successfully removed SDR0 metadata.\n" : "\n");
    }
    return 0;
}

// Writes the unsynchronised data back block by block. It finds the accelerated volume, refuses
// states that cannot be synchronised, asks unless /Y or /Q is given, and then drives startSync,
// the steps and finishSync in that order.
int syncCommand()
{
    ConfigState& state = configState();
    VolumeView view;
    if (!acceleratedVolumeToActOn(state, view)) {
        return 1;
    }
    const RaidVolumeRecord& record = view.record;
    const char* refusal = nullptr;
    // Only the first reason that applies is printed, so a locked volume with nothing to
    // synchronise is reported as being in sync.
    if (record.unsynchronised == 0) {
        refusal = "ERROR: No data to synchronize, Disk/Volume is In Sync";
    } else if ((record.flags & kVolumeFlagLocked) != 0) {
        refusal = "ERROR: Can't synchronize a Locked Volume";
    } else if (record.mapState == kMapStateFailed) {
        refusal = "ERROR: Can't sychronize a Failed Volume";
    } else if (record.accelerationState == 10 || record.accelerationState == 11) {
        refusal = "ERROR: Can't sychronize a Disabled Disk/Volume";
    }
    if (refusal != nullptr) {
        consolePrintf("%s\n", refusal);
        return 1;
    }
    if (!skipQuestions()) {
        consolePrintf("WARNING: Synchronizing the data may take several minutes. Are you sure you want to continue? "
                      "(y/n)");
        if (!askYesNo()) {
            return 1;
        }
    }
    state.client.startSync(state.controller);
    const UINT64 total = state.client.getSyncTotal(state.controller);
    bool failed = false;
    // No percentage can equal this starting value, so the first step prints its line even at 0
    // percent.
    UINT64 shown = ~0ull;
    // Offsets and the percentage in 64 bits: near the end of a large total a
    // 32-bit offset wraps round and never reaches it, and the step count
    // times 51200 leaves 32 bits after some 84,000 steps.
    for (UINT64 step = 0; step * kSyncBlock < total; ++step) {
        // A failed step is remembered but does not stop the loop, so the remaining blocks are
        // still attempted.
        if (state.client.syncStep(state.controller, static_cast<UINT32>(step * kSyncBlock)) != 0) {
            failed = true;
        }
        // Measured at the start of the block: a total of 2048 takes four steps, which show 0, 25,
        // 50 and 75, and 100 is never shown. With a total of 0 the loop body is not entered, so
        // there is no division by zero.
        const UINT64 percent = step * kSyncBlock * 100 / total;
        if (!quiet() && percent != shown) {
            consolePrintf("Synchronization %ld%% Complete\r", static_cast<UINT32>(percent));
        }
        shown = percent;
    }
    if (!quiet()) {
        // The progress lines end in a carriage return and overwrite each other; this moves the
        // next message to a line of its own.
        consolePrintf("\n");
    }
    if (failed) {
        consolePrintf("WARNING: Synchronization completed with errors.\n");
        return 1;
    }
    // Reached only if no step failed, which includes the case of no steps at all. After an error
    // the function has already returned 1 without this call.
    state.client.finishSync(state.controller, view.pairId);
    if (!quiet()) {
        consolePrintf("Synchronization completed successfully.\n");
    }
    return 0;
}

}  // namespace uefi
