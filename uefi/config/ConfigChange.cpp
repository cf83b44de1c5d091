// HbxJoxConfig's commands that change volumes and disks: /C, /D, /X and /SP,
// and the disk selection they share.
#include "ConfigTool.h"
#include "common/Console.h"
#include "common/Options.h"
#include "common/Text.h"

namespace uefi {

namespace {

// Indexed by the codes the selection functions return as bare numbers, such as 17 for a Tundrix
// disk, so an entry inserted or moved here changes the message of every later code.
const char* const kSelectionTexts[] = {
    "Successful Selection",
    "Auto select failed to make a disk selection",
    "Too few disks have been selected for the specified RAID level",
    "Disk(s) have no meta data available for removal",
    "Invalid disk Selection.\nOnly non-RAID disks or disks of a single volume can be selected",
    "Too many member disks have been selected for the specified RAID level",
    "Invalid Disk ID",
    "Cannot select a disk with a SMART event",
    "Select at least one disk",
    "Select at least two disks",
    "Select at least three disks",
    "Select at most four disks",
    "Select two disks",
    "Select four disks",
    "Invalid Array Selection",
    "Invalid RAID level specified or Other RAID disk were selected",
    "Cannot span controllers",
    "Cannot select a Tundrix family disk",
    "Cannot select a disk with a 4K Block Size format",
    "Disk(s) with no RAID support has been selected.\nOnly disks with RAID support can be selected",
};

// Levels are single bits in the driver's masks; mapLevelNumber and levelNumber convert between
// them and the numbers users write.
constexpr UINT32 kLevelRaid0 = 1;
constexpr UINT32 kLevelRaid1 = 2;
constexpr UINT32 kLevelRaid5 = 4;
constexpr UINT32 kLevelRaid10 = 8;
constexpr UINT32 kLevelRecovery = 16;
// A RAID 0 of one disk is a level of its own: selectDisks swaps it in, and deleteCommand refuses
// such volumes.
constexpr UINT32 kLevelSingleDisk = 32;

// Feature numbers follow neither the level numbers nor the level masks: RAID 10 is 2 and RAID 5 is
// 4.
constexpr UINT8 kFeatureRaid0 = 0;
constexpr UINT8 kFeatureRaid1 = 1;
constexpr UINT8 kFeatureRaid10 = 2;
constexpr UINT8 kFeatureRaid5 = 4;
constexpr UINT8 kFeatureSingleDiskRaid0 = 7;
constexpr UINT8 kFeatureSpares = 11;

// Two bits in one mask; either one is enough to refuse the disk.
constexpr UINT32 kAttrNotSelectable = 0x4 | 0x40;
constexpr UINT32 kAttrSameController = 0x80;
constexpr UINT32 kAttrMbrShadowing = 0x2000;
constexpr UINT32 kAttrTundrix = 0x4000;
constexpr UINT32 kAttr4kBlocks = 0x8000;
constexpr UINT32 kAttrNoRaidSupport = 0x10000;
constexpr UINT32 kStateSmartEvent = 1u << 9;
constexpr UINT32 kStatePassThrough = 1u << 6;
constexpr UINT32 kVolumeFlagDataAtRisk = 0x4000;

constexpr UINT32 kUsageFree = 1;
constexpr UINT32 kUsageArray = 2;

// What a class means depends on the command. For creation it comes from the driver's disk masks
// for the level, for a metadata reset from the disk's usage and metadata bits.
enum DiskClass : UINT8 { kClassNone = 0, kClassFree = 1, kClassArray = 2, kClassOther = 3 };

bool quiet()
{
    return isOptionGiven("Q");
}

bool skipQuestions()
{
    // Being quiet implies consent: /Q alone also suppresses the confirmation.
    return isOptionGiven("Y") || isOptionGiven("Q");
}

// A change the driver makes: says what it is doing unless told to be quiet,
// reports the driver's own text for a failure, and says when it is done.
template <typename Call>
int announcedChange(const char* doing, Call call, const char* done)
{
    if (!quiet()) {
        consolePrintf("%s", doing);
    }
    const UINT32 status = call();
    // Zero is the driver's success. A failure is printed even when quiet, and the command's result
    // becomes 1.
    if (status != 0) {
        return reportStatus(status);
    }
    if (!quiet()) {
        consolePrintf("%s", done);
    }
    return 0;
}

const char* firstParameter(const char* name)
{
    // Starts null so that callers can tell a missing parameter from a given one.
    char* parameter = nullptr;
    getOptionParameters(name, 1, &parameter);
    return parameter;
}

// The disk slots the tool looks at: the driver's count, held to the tool's own
// tables.
UINT8 slotCount(ConfigState& state)
{
    return state.selectionSize < kMaxPresentDisks ? state.selectionSize : kMaxPresentDisks;
}

bool readDisk(ConfigState& state, UINT8 slot, RaidDiskRecord& record)
{
    // Cleared first because some callers ignore the result, and would otherwise test flags in
    // uninitialised memory. A cleared record has disk id 0, not kNoDiskId, so the id alone does
    // not show that a read failed.
    fillBytes(&record, 0, sizeof(record));
    return state.client.getDiskInfo(state.controller, slot, &record) == 0;
}

void select(ConfigState& state, UINT8 slot)
{
    if (slot < state.selectionSize) {
        state.selection[slot] = 1;
    }
}

void deselectAll(ConfigState& state)
{
    fillBytes(state.selection, 0, state.selectionSize);
}

UINT32 mapLevelNumber(INT64 number)
{
    switch (number) {
    case 0:
        return kLevelRaid0;
    case 1:
        return kLevelRaid1;
    case 5:
        return kLevelRaid5;
    case 10:
        return kLevelRaid10;
    default:
        // No level has mask 0, so an unknown number is turned away by the support test in
        // createCommand.
        return 0;
    }
}

int levelNumber(UINT32 levelMask)
{
    switch (levelMask) {
    case kLevelRaid1:
        return 1;
    case kLevelRaid5:
        return 5;
    case kLevelRaid10:
        return 10;
    default:
        // Covers RAID 0 and its single-disk form, which users both know as level 0.
        return 0;
    }
}

// Working lists of one selection: the disk ids the user listed, and each
// slot's class and array.
struct SelectionLists {
    UINT32* ids = nullptr;
    UINT8* classes = nullptr;
    UINT8* arrays = nullptr;

    bool allocate(UINT8 slots)
    {
        // With no slots a byte is still requested, so a null pointer means failure and not an
        // empty table.
        const UINTN bytes = slots != 0 ? slots : 1;
        // Sized by the tool's limit, not by the driver's count, because parseDiskSelection and the
        // counting loop in selectDisks use the full table.
        ids = static_cast<UINT32*>(poolAllocate(kMaxPresentDisks * sizeof(UINT32)));
        classes = static_cast<UINT8*>(poolAllocate(bytes));
        arrays = static_cast<UINT8*>(poolAllocate(bytes));
        if (ids == nullptr || classes == nullptr || arrays == nullptr) {
            // Whatever was obtained before the failure is released by the destructor.
            return false;
        }
        for (UINT8 i = 0; i < kMaxPresentDisks; ++i) {
            ids[i] = kNoDiskId;
        }
        fillBytes(classes, kClassNone, bytes);
        // 0xFF marks a slot whose array is unknown; selectListed uses the same value for "no array
        // seen yet".
        fillBytes(arrays, 0xFF, bytes);
        return true;
    }
    // The struct owns its three buffers and has no copy handling, so pass it by reference; a copy
    // would free them twice.
    ~SelectionLists()
    {
        if (ids != nullptr) {
            poolFree(ids);
        }
        if (classes != nullptr) {
            poolFree(classes);
        }
        if (arrays != nullptr) {
            poolFree(arrays);
        }
    }
};

// Fills the class and array of each readable slot, and sets one bit in arrayMask for each array
// the driver accepts for this level. It selects nothing; selectDisks and selectListed decide from
// these tables.
void classifyDisksForLevel(ConfigState& state, UINT32 level, bool create, SelectionLists& lists, UINT32& arrayMask)
{
    const UINT8 slots = slotCount(state);
    UINT32 maskFree = 0;
    UINT32 maskUsable = 0;
    if (create) {
        // The last argument asks first for disks usable in a new array, then for disks usable in
        // an existing one.
        maskFree = state.client.getLevelDiskMask(state.controller, level, 1);
        maskUsable = state.client.getLevelDiskMask(state.controller, level, 0);
    }
    for (UINT8 i = 0; i < slots; ++i) {
        RaidDiskRecord record;
        if (!readDisk(state, i, record) || record.diskId == kNoDiskId) {
            // A slot skipped here keeps class kClassNone and array 0xFF from allocate.
            continue;
        }
        lists.arrays[i] = record.arrayIndex;
        const UINT32 bit = 1u << i;
        if (create) {
            // The first mask wins. With maskFree 0b0011 and maskUsable 0b0110, slots 0 and 1 are
            // free, slot 2 is an array disk and slot 3 is other.
            lists.classes[i] = (maskFree & bit) != 0 ? kClassFree : (maskUsable & bit) != 0 ? kClassArray : kClassOther;
        } else if (record.usage == kUsageFree) {
            lists.classes[i] = kClassFree;
        } else if ((record.metadataBits & 0x3) != 0) {
            // A disk that is neither free nor carries metadata stays kClassNone, so an automatic
            // reset passes it by.
            lists.classes[i] = record.usage == kUsageArray ? kClassArray : kClassOther;
        }
    }
    arrayMask = 0;
    const UINT8 arrays = state.client.getArrayCount(state.controller);
    for (UINT8 a = 0; a < arrays && a < kMaxArrays; ++a) {
        if (state.client.isLevelAllowedOnArray(state.controller, a, level) != 0) {
            arrayMask |= 1u << a;
        }
    }
}

UINT8 selectArray(ConfigState& state, const SelectionLists& lists, UINT8 array)
{
    // An array is taken whole, as a new volume in it spans its disks as a group; the return value
    // is the number of disks marked.
    UINT8 selected = 0;
    for (UINT8 i = 0; i < slotCount(state); ++i) {
        if (lists.classes[i] == kClassArray && lists.arrays[i] == array) {
            select(state, i);
            ++selected;
        }
    }
    return selected;
}

UINT8 lowestBit(UINT32 mask)
{
    // Answers 32 for an empty mask, which is no valid array; the caller here asks only when
    // exactly one bit is set.
    UINT8 bit = 0;
    while (bit < 32 && (mask & (1u << bit)) == 0) {
        ++bit;
    }
    return bit;
}

UINT8 bitCount(UINT32 mask)
{
    UINT8 count = 0;
    // Each step clears the lowest set bit: 0b1010 becomes 0b1000, then 0, giving a count of 2.
    for (; mask != 0; mask &= mask - 1) {
        ++count;
    }
    return count;
}

// Judges the disks given with /DS and marks them when they suit the command. The result is an
// index into kSelectionTexts, 0 for success, and no disk is marked before the checks have passed.
// Creation wants either free disks alone or disks of one array; a reset wants no free disk among
// them.
UINT8 selectListed(ConfigState& state, UINT32 level, bool create, SelectionLists& lists)
{
    bool anyFree = false;
    bool anyArray = false;
    bool anyOther = false;
    bool withSameController = false;
    bool withoutSameController = false;
    UINT8 freeCount = 0;
    UINT8 listedArray = 0xFF;
    bool severalArrays = false;
    for (UINT8 i = 0; i < slotCount(state); ++i) {
        if (lists.ids[i] == kNoDiskId) {
            continue;
        }
        if (create) {
            RaidDiskRecord record;
            readDisk(state, i, record);
            // These refusals come before the class is considered, so the user learns the specific
            // reason instead of a general selection error.
            if ((record.attributes & kAttrTundrix) != 0) {
                return 17;
            }
            if ((record.attributes & kAttr4kBlocks) != 0) {
                return 18;
            }
            if ((record.attributes & kAttrNoRaidSupport) != 0) {
                return 19;
            }
            ((record.attributes & kAttrSameController) != 0 ? withSameController : withoutSameController) = true;
            // Disks with and without the attribute may not be mixed. The first listed disk sets
            // one of the flags, and a later disk of the other sort sets the second.
            if (withSameController && withoutSameController) {
                return 16;
            }
        }
        switch (lists.classes[i]) {
        case kClassFree:
            anyFree = true;
            ++freeCount;
            break;
        case kClassArray:
            anyArray = true;
            // Compares with the array of the previous listed member, so it has to run before
            // listedArray is replaced. Arrays 0, 0, 1 set the flag at the third disk.
            severalArrays = severalArrays || (listedArray != 0xFF && listedArray != lists.arrays[i]);
            listedArray = lists.arrays[i];
            break;
        default:
            anyOther = true;
            break;
        }
    }
    if (!create) {
        // One free disk refuses the whole request, so a reset does not go ahead with part of the
        // list.
        if (anyFree) {
            return 3;
        }
        for (UINT8 i = 0; i < slotCount(state); ++i) {
            if (lists.ids[i] != kNoDiskId) {
                select(state, i);
            }
        }
        return anyArray || anyOther ? 0 : 3;
    }
    if (anyOther) {
        return 15;
    }
    if (anyFree && anyArray) {
        return 4;
    }
    if (anyFree) {
        // The driver has the last word on how many free disks a level takes; its answers are
        // translated below into selection codes.
        const UINT32 check = state.client.checkLevelForDiskCount(state.controller, freeCount, level);
        if (check == 0) {
            for (UINT8 i = 0; i < slotCount(state); ++i) {
                if (lists.ids[i] != kNoDiskId) {
                    select(state, i);
                }
            }
            return 0;
        }
        if (check == 9) {
            return 2;
        }
        if (check == 10) {
            return 5;
        }
        // Six consecutive driver codes match six consecutive texts: 33 becomes 9, "Select at least
        // two disks".
        if (check >= 32 && check <= 37) {
            return static_cast<UINT8>(check - 24);
        }
        return 4;
    }
    if (anyArray) {
        if (severalArrays) {
            return 4;
        }
        if (state.client.isLevelAllowedOnArray(state.controller, listedArray, level) == 0) {
            return 14;
        }
        // Marks the array's other disks as well, even if the user listed just one of them.
        selectArray(state, lists, listedArray);
        return 0;
    }
    return 4;
}

}  // namespace

const char* selectionText(UINT8 code)
{
    // The bound comes from the table's own size, so appending a text needs no change here.
    return code < sizeof(kSelectionTexts) / sizeof(kSelectionTexts[0]) ? kSelectionTexts[code] : "Unknown selection";
}

UINT32 parseDiskId(const char* text)
{
    ConfigState& state = configState();
    if (text == nullptr || textLength(text) > 10) {
        return kNoDiskId;
    }
    const char* end = text;
    // Base 0 accepts hexadecimal with a prefix, so "0x1.0x2" names the same disk as "1.2".
    const INT64 first = parseNumber(text, &end, 0);
    // The parts are bytes: a larger or negative number names no disk rather
    // than the one its low byte would.
    if (end == text || first < 0 || first > 0xFF) {
        return kNoDiskId;
    }
    if (*end == '\0') {
        // A lone number is the minor part with major 0: "3" means 0.3.
        return state.client.getDiskIdFromParts(state.controller, 0, static_cast<UINT8>(first));
    }
    if (*end != '.') {
        return kNoDiskId;
    }
    const char* minorText = end + 1;
    const INT64 second = parseNumber(minorText, &end, 0);
    // "1." fails because no digit was taken, and "1.2.3" because parsing stops at the second dot.
    if (end == minorText || *end != '\0' || second < 0 || second > 0xFF) {
        return kNoDiskId;
    }
    return state.client.getDiskIdFromParts(state.controller, static_cast<UINT8>(first), static_cast<UINT8>(second));
}

// Fills ids by disk slot, not in the order typed. The caller provides kMaxPresentDisks entries
// preset to kNoDiskId, since a different value reads as a disk already listed. Without /DS it
// succeeds and lists nothing. An error can leave earlier disks in the table, so use it only after
// a 0.
UINT8 parseDiskSelection(UINT32* ids, bool refuseSmart)
{
    ConfigState& state = configState();
    if (!isOptionGiven("DS")) {
        return 0;
    }
    char* texts[1 + kConfigPositionalCount] = {};
    // The first disk is the option's own parameter; further ones arrive as positional arguments,
    // and the first null ends the list.
    texts[0] = const_cast<char*>(firstParameter("DS"));
    getPositionalArguments(kConfigPositionalCount, &texts[1]);
    for (const char* text : texts) {
        if (text == nullptr) {
            break;
        }
        const UINT32 id = parseDiskId(text);
        if (id == kNoDiskId) {
            return 6;
        }
        UINT8 slot = 0xFF;
        RaidDiskRecord record;
        for (UINT8 i = 0; i < slotCount(state); ++i) {
            if (readDisk(state, i, record) && record.diskId == id) {
                // Leaving the loop here keeps this disk's record for the attribute and SMART tests
                // that follow.
                slot = i;
                break;
            }
        }
        if (slot == 0xFF) {
            return 6;
        }
        if ((record.attributes & kAttrNotSelectable) != 0) {
            return 4;
        }
        if (refuseSmart && (record.stateFlags & kStateSmartEvent) != 0) {
            return 7;
        }
        // The same disk given twice is refused, also when written differently, as "3" and "0.3"
        // can be, because both lead to the same slot.
        if (ids[slot] != kNoDiskId) {
            return 6;
        }
        ids[slot] = id;
    }
    return 0;
}

// Turns /DS or an automatic choice into marks in state.selection and returns a code for
// selectionText. It adds marks without clearing old ones; resetMetadataCommand clears them
// beforehand. The level is passed by reference because it may change here, and the caller's later
// checks must use the new value.
UINT8 selectDisks(UINT32& level, bool create, bool automatic)
{
    ConfigState& state = configState();
    SelectionLists lists;
    if (!lists.allocate(state.selectionSize)) {
        consolePrintf("ERROR: Failed to allocate memory for RaidConfig structure\n");
        return 1;
    }
    // The create flag doubles as refuseSmart: a failing disk may not join a new volume but may
    // still have its metadata removed.
    const UINT8 parsed = parseDiskSelection(lists.ids, create);
    if (parsed != 0) {
        return parsed;
    }
    UINT8 listed = 0;
    for (UINT8 i = 0; i < kMaxPresentDisks; ++i) {
        listed += lists.ids[i] != kNoDiskId ? 1 : 0;
    }
    // Has to happen before the classification, since the disk masks and allowed arrays are asked
    // for by level.
    if (listed == 1 && level == kLevelRaid0 &&
        state.client.isFeatureSupported(state.controller, kFeatureSingleDiskRaid0) != 0) {
        level = kLevelSingleDisk;
    }
    UINT32 arrayMask = 0;
    classifyDisksForLevel(state, level, create, lists, arrayMask);
    UINT8 freeDisks = 0;
    for (UINT8 i = 0; i < slotCount(state); ++i) {
        freeDisks += lists.classes[i] == kClassFree ? 1 : 0;
    }
    const UINT8 arrays = bitCount(arrayMask);
    // An automatic creation goes ahead only when there is one possible choice; otherwise code 1
    // tells the user that no selection was made.
    if (create && automatic && level != kLevelSingleDisk) {
        const UINT8 minimum = state.client.getMinDisks(state.controller, level);
        if (arrays == 1) {
            // With one suitable array, enough free disks for a new array would be a second
            // possibility, so the array is taken only when they are too few.
            if (freeDisks < minimum) {
                selectArray(state, lists, lowestBit(arrayMask));
                return 0;
            }
            return 1;
        }
        // Demands exactly the minimum. If the driver gives 2 for a level, two free disks are
        // taken, while three are ambiguous and refused.
        if (arrays == 0 && freeDisks == minimum) {
            for (UINT8 i = 0; i < slotCount(state); ++i) {
                if (lists.classes[i] == kClassFree) {
                    select(state, i);
                }
            }
            return 0;
        }
        return 1;
    }
    if (!create && automatic) {
        bool any = false;
        for (UINT8 i = 0; i < slotCount(state); ++i) {
            // An automatic reset takes the disks classed as carrying metadata and leaves free and
            // unreadable slots alone.
            if (lists.classes[i] == kClassArray || lists.classes[i] == kClassOther) {
                select(state, i);
                any = true;
            }
        }
        return any ? 0 : 3;
    }
    return selectListed(state, level, create, lists);
}

int reportStatus(UINT32 status)
{
    ConfigState& state = configState();
    if (status != 0) {
        consolePrintf("ERROR: %s\n", state.client.getStatusText(state.controller, status));
    }
    // Answers 1 whatever the status, so that a command can return the call directly as its failure
    // result.
    return 1;
}

UINT8 findVolumeByName(const char* name)
{
    ConfigState& state = configState();
    const UINT8 volumes = state.client.getVolumeCount(state.controller);
    for (UINT8 v = 0; v < volumes && v != 0xFF; ++v) {
        RaidVolumeRecord record;
        fillBytes(&record, 0, sizeof(record));
        if (state.client.getVolumeInfo(state.controller, v, &record) != 0) {
            // A volume that cannot be read is passed over, so the ones after it can still be
            // found.
            continue;
        }
        // Matches case and spaces exactly, over at most the 16 bytes of the field. The first match
        // wins; 0xFF means none.
        if (textCompareN(record.name, name, sizeof(record.name)) == 0) {
            return v;
        }
    }
    return 0xFF;
}

namespace {

// /S as the user wrote it: whole GB with an optional tenth, or a percentage.
// Held in 64 bits: a count of GB times 1024 does not fit in 32.
struct RequestedSize {
    bool given = false;
    bool percent = false;
    // The default exceeds or equals any 32-bit size the driver can report, so without /S
    // createCommand ends up asking for the maximum.
    UINT64 value = kAllRemainingCapacity;  // MB, or the percentage
};

bool parseSize(RequestedSize& size)
{
    const char* text = firstParameter("S");
    if (text == nullptr) {
        return true;
    }
    size.given = true;
    const char* end = text;
    INT64 number = parseNumber(text, &end, 10);
    // A negative number becomes 0: as a percentage it fails the range test, as a size it is left
    // to the minimum test in createCommand.
    const UINT64 whole = number < 0 ? 0 : static_cast<UINT64>(number);
    if (*end == '%') {
        size.percent = true;
        size.value = whole;
        if (whole < 1 || whole > 100) {
            consolePrintf("ERROR: Volume size percentage must be between 1 and 100.\n");
            return false;
        }
        return true;
    }
    // Far beyond any capacity, and held there rather than wrapped round.
    size.value = whole > (~0ull >> 11) ? (~0ull >> 1) : whole * 1024;
    // Only the first decimal counts, at 102 MB per tenth: "10.5" gives 10240 + 510 = 10750 MB.
    if (*end == '.' && end[1] >= '0' && end[1] <= '9') {
        size.value += static_cast<UINT64>(end[1] - '0') * 102;
    }
    return true;
}

void printStripMessage(ConfigState& state, UINT64 strip, UINT32 level, UINT16 mask)
{
    consolePrintf("ERROR: A strip size of %d is not supported.\n", static_cast<INT32>(strip));
    consolePrintf("For RAID%d, strip size must be:  ", levelNumber(level));
    UINT16 remaining = mask;
    while (remaining != 0) {
        // Isolates the lowest set bit: 0b0110 gives 0b0010, leaving 0b0100 for the next round.
        // Sizes are therefore listed from the lowest bit up, and the last one closes the line.
        const UINT16 bit = static_cast<UINT16>(remaining & (0u - remaining));
        remaining = static_cast<UINT16>(remaining & ~bit);
        const UINT16 kb = state.client.stripBitToKb(state.controller, bit);
        consolePrintf(remaining != 0 ? "%d, " : "or %d KB\n", kb);
    }
}

}  // namespace

// Works in stages: check the options, choose disks, mark them in the driver, ask the driver for
// the largest size without committing, confirm, then commit. The later stages rely on values
// settled earlier, above all the level, which selectDisks may change. Returns 0 when the volume
// was created, otherwise 1.
int createCommand()
{
    ConfigState& state = configState();
    const char* name = firstParameter("C");
    if (name == nullptr) {
        return 1;
    }
    UINT32 level = 0;
    if (isOptionGiven("L")) {
        const char* text = firstParameter("L");
        if (text == nullptr || !isAllDigits(text)) {
            consolePrintf("ERROR: Non-numeric RAID level specified\n");
            return 1;
        }
        level = mapLevelNumber(parseNumber(text, nullptr, 10));
        if (level == kLevelRaid1 && isOptionGiven("SS")) {
            consolePrintf("ERROR: Strip size cannot be specified when creating a RAID1 (Mirrored) volume.\n");
            return 1;
        }
    } else {
        level = state.client.getDefaultRaidLevel(state.controller);
        // A driver default of recovery cannot be created by this command; mask 0 makes the support
        // test below refuse it.
        level = level == kLevelRecovery ? 0 : level;
    }
    const auto has = [&](UINT8 feature) { return state.client.isFeatureSupported(state.controller, feature) != 0; };
    // Either feature admits RAID 0 here, because the number of disks is not known until
    // selectDisks has run.
    const bool supported = (level == kLevelRaid0 && (has(kFeatureRaid0) || has(kFeatureSingleDiskRaid0))) ||
                           (level == kLevelRaid1 && has(kFeatureRaid1)) ||
                           (level == kLevelRaid10 && has(kFeatureRaid10)) || (level == kLevelRaid5 && has(kFeatureRaid5));
    if (!supported) {
        consolePrintf("ERROR: Invalid RAID level specified\n");
        return 1;
    }
    if (isOptionGiven("U") && level != kLevelRaid1) {
        consolePrintf("ERROR: Cannot specify /U with RAID level other than 1\n");
        return 1;
    }
    UINT64 strip = 0;
    if (isOptionGiven("SS")) {
        const char* text = firstParameter("SS");
        if (text == nullptr || !isAllDigits(text)) {
            consolePrintf("ERROR: Non-numeric strip size specified\n");
            return 1;
        }
        strip = static_cast<UINT64>(parseNumber(text, nullptr, 10));
    }
    RequestedSize size;
    if (!parseSize(size)) {
        return 1;
    }
    const UINT8 code = selectDisks(level, true, !isOptionGiven("DS"));
    if (code != 0) {
        consolePrintf("ERROR: %s\n", selectionText(code));
        return 1;
    }
    UINT32 selected = 0;
    for (UINT8 i = 0; i < state.selectionSize; ++i) {
        selected += state.selection[i] != 0 ? 1 : 0;
    }
    // Without a version table there is no limit to compare with, and the test is skipped.
    if (state.versionTable != nullptr && selected > state.versionTable->maxDisksPerArray) {
        consolePrintf("ERROR: Too many disks have been selected for the current array\n");
        return 1;
    }
    if (!quiet()) {
        consolePrintf("Creating Volume...\n");
    }
    UINT8 array = kNewArray;
    UINT8 count = 0;
    UINT8 solidState = 0;
    for (UINT8 i = 0; i < slotCount(state); ++i) {
        // Runs for every slot visited, before the test that skips unselected ones, so a mark left
        // in the driver from before does not add a disk to the volume.
        state.client.setDiskSelected(state.controller, i, 0);
        RaidDiskRecord record;
        if (!readDisk(state, i, record) || record.diskId == kNoDiskId || state.selection[i] == 0) {
            continue;
        }
        if ((record.attributes & kAttrMbrShadowing) != 0) {
            consolePrintf("ERROR: Disks with MBR shadowing are not allowed.\n");
            return 1;
        }
        if (record.usage == kUsageArray) {
            // Members of an existing array are not marked in the driver; the array's index passed
            // to createVolume stands for them.
            array = record.arrayIndex;
        } else if (record.usage == kUsageFree) {
            if (state.client.setDiskSelected(state.controller, i, 1) != 0) {
                consolePrintf("ERROR: Internal error\n");
                return 1;
            }
        } else {
            consolePrintf("ERROR: Invalid disk selection\n");
            return 1;
        }
        ++count;
        solidState += record.solidState != 0 ? 1 : 0;
    }
    if (!isOptionGiven("SS")) {
        // Needs the level and disk count from above, so it cannot move before the loop. The test
        // for zero stops an empty selection from counting as all solid-state, since 0 == 0.
        strip = state.client.getDefaultStrip(state.controller, level, count, count != 0 && solidState == count);
    }
    name = trimLeadingSpaces(name);
    // Asked with the disks actually counted in the loop, which leaves out slots that could not be
    // read back.
    if (state.client.checkLevelForDiskCount(state.controller, count, level) != 0) {
        consolePrintf("ERROR: Invalid RAID level for the selected disks.\n");
        return 1;
    }
    // A strip the driver's 16-bit field cannot carry is simply not supported.
    const UINT16 stripBit = strip <= 0xFFFF ? state.client.stripKbToBit(state.controller, static_cast<UINT16>(strip)) : 0;
    const UINT16 stripMask = state.client.getStripMask(state.controller, level);
    // Zero means the size has no strip bit; otherwise the bit must be present in the mask for this
    // level.
    if (stripBit == 0 || (stripBit & stripMask) != stripBit) {
        printStripMessage(state, strip, level, stripMask);
        return 1;
    }
    // A volume in an existing array takes the remaining space, so /S is refused there whatever its
    // value.
    if (array != kNewArray && size.given) {
        consolePrintf("ERROR: No size selection can be made when using disks with existing volumes.\nBy default the "
                      "remaining capacity is used.\n");
        return 1;
    }
    RaidCreateParameters parameters{};
    parameters.name = name;
    parameters.sizeMb = kAllRemainingCapacity;
    parameters.stripKb = static_cast<UINT16>(strip);
    parameters.levelMask = level;
    // With commit 0 this is a query: sizeMb goes in as the all-remaining value and is read back as
    // the largest size possible.
    const UINT32 queried = state.client.createVolume(state.controller, &parameters, array, 0, 0);
    if (queried != 0) {
        return reportStatus(queried);
    }
    const UINT64 largest = parameters.sizeMb;
    // The product is formed in 64 bits and rounded down: 50 percent of 953869 MB is 476934 MB. A
    // percentage of at most 100 times a 32-bit size cannot overflow.
    UINT64 wanted = size.percent ? size.value * largest / 100 : size.value;
    if (wanted >= largest) {
        // Asking for the maximum or more becomes a request for the remaining capacity, not an
        // error. It also spares that case the minimum test.
        wanted = kAllRemainingCapacity;
    } else if (wanted < state.client.getMinVolumeSize(state.controller)) {
        consolePrintf("ERROR: Requested volume size too small\n");
        return 1;
    }
    // Fits 32 bits: the value is either below the driver's own 32-bit maximum or the all-remaining
    // constant. It also replaces the maximum the query left in the struct.
    parameters.sizeMb = static_cast<UINT32>(wanted);
    if (!quiet()) {
        consolePrintf("Volume Name: \"%s\"\n", name);
        consolePrintf("RAID Level:  %R\n", level);
        if (wanted == kAllRemainingCapacity) {
            consolePrintf("Size:        MAX Size (%ld MB)\n", static_cast<UINT32>(largest));
        } else {
            consolePrintf("Size:        %ld MB\n", static_cast<UINT32>(wanted));
        }
        consolePrintf("Strip Size:  %dKB\n", static_cast<INT32>(strip));
        consolePrintf("Ports Selected: ");
        if (array != kNewArray) {
            consolePrintf("Array(%d)", array);
        } else {
            for (UINT8 i = 0; i < slotCount(state); ++i) {
                RaidDiskRecord record;
                if (state.selection[i] == 0 || !readDisk(state, i, record)) {
                    continue;
                }
                consolePrintf("Disk(ID:%d.%d) ", state.client.getDiskIdMajor(state.controller, record.diskId),
                              state.client.getDiskIdMinor(state.controller, record.diskId));
            }
        }
        consolePrintf("\n");
    }
    if (!skipQuestions()) {
        // No loss is announced for a new volume in an existing array or with /U, which below keeps
        // the partition table from being cleared.
        if (array == kNewArray && !isOptionGiven("U")) {
            consolePrintf("WARNING: All data on the selected disks will be lost.\n");
        }
        consolePrintf("Are you sure you want to create this volume?(y/n)");
        if (!askYesNo()) {
            return 1;
        }
    }
    return announcedChange(
        "Creating Volume....",
        [&] { return state.client.createVolume(state.controller, &parameters, array, 1, isOptionGiven("U") ? 0 : 1); },
        "Successfully created volume\n");
}

int deleteCommand()
{
    ConfigState& state = configState();
    const char* name = firstParameter("D");
    if (name == nullptr) {
        return 1;
    }
    const UINT8 index = findVolumeByName(name);
    RaidVolumeRecord record;
    fillBytes(&record, 0, sizeof(record));
    // findVolumeByName returns just an index, so the record is read again for the level and flags
    // tested below.
    if (index == 0xFF || state.client.getVolumeInfo(state.controller, index, &record) != 0) {
        consolePrintf("ERROR: Could not find volume \"%s\" to delete.\n", name);
        return 1;
    }
    if (record.levelMask == kLevelSingleDisk) {
        consolePrintf("ERROR: Cannot delete single disk RAID 0 volumes - use \"/X\" instead\n");
        return 1;
    }
    if (!skipQuestions()) {
        // Deleting a mirror or recovery volume brings no data warning unless its data-at-risk flag
        // is set; the other levels that get this far do.
        if ((record.levelMask != kLevelRaid1 && record.levelMask != kLevelRecovery) ||
            (record.flags & kVolumeFlagDataAtRisk) != 0) {
            consolePrintf("WARNING: All data in the volume will be lost.\n");
        }
        consolePrintf("Are you sure you want to delete volume \"%s\"? (y/n)", name);
        if (!askYesNo()) {
            return 1;
        }
    }
    return announcedChange(
        "Deleting  Volume...", [&] { return state.client.deleteVolume(state.controller, index); },
        "Successfully deleted volume\n");
}

int resetMetadataCommand()
{
    ConfigState& state = configState();
    // selectDisks adds marks without removing any, so an old selection would otherwise be reset
    // along with the new one.
    deselectAll(state);
    // Creation alone needs a level. As 0 is not the RAID 0 mask, a single listed disk does not
    // trigger the single-disk swap.
    UINT32 level = 0;
    const UINT8 code = selectDisks(level, false, !isOptionGiven("DS"));
    if (code == 3) {
        consolePrintf("WARNING: No metadata found on specified disk(s)\n");
        // Finding nothing to remove has its own result, 3, so it can be told from a failure, which
        // is 1.
        return 3;
    }
    if (code != 0) {
        consolePrintf("ERROR: %s\n", selectionText(code));
        return 1;
    }
    if (!skipQuestions()) {
        consolePrintf("Selected Disks: ");
        for (UINT8 i = 0; i < slotCount(state); ++i) {
            RaidDiskRecord record;
            if (state.selection[i] == 0 || !readDisk(state, i, record)) {
                continue;
            }
            consolePrintf("Disk(ID:%d.%d) ", state.client.getDiskIdMajor(state.controller, record.diskId),
                          state.client.getDiskIdMinor(state.controller, record.diskId));
        }
        consolePrintf("\nWARNING: Resetting a disk causes all data on the disk to be lost.\n");
        consolePrintf("This does not apply to Cache disks.\n");
        consolePrintf("\nAre you sure you want to reset the selected disks? (y/n)");
        const bool yes = askYesNo();
        consolePrintf("\n");
        if (!yes) {
            return 1;
        }
    }
    if (!quiet()) {
        consolePrintf("Removing MetaData from selected disks...");
    }
    for (UINT8 i = 0; i < state.selectionSize; ++i) {
        if (state.selection[i] == 0) {
            continue;
        }
        const UINT32 status = state.client.resetDiskMetadata(state.controller, i);
        if (status != 0) {
            consolePrintf("\nERROR: %s\n", state.client.getStatusText(state.controller, status));
            // Stops at the first failure. Disks handled before it have already been reset and are
            // not restored.
            return 1;
        }
    }
    if (!quiet()) {
        consolePrintf("Completed\n");
    }
    return 0;
}

int markSparesCommand()
{
    ConfigState& state = configState();
    UINT32* ids = static_cast<UINT32*>(poolAllocate(kMaxPresentDisks * sizeof(UINT32)));
    if (ids == nullptr) {
        consolePrintf("ERROR: Failed to allocate memory for RaidConfig structure\n");
        return 1;
    }
    // Frees the id table on each return below, so a new early exit needs no cleanup of its own.
    struct Release {
        UINT32* ids;
        ~Release() { poolFree(ids); }
    } release{ids};
    // parseDiskSelection takes an entry other than kNoDiskId for a disk listed twice, so the table
    // must be preset before the call.
    for (UINT8 i = 0; i < kMaxPresentDisks; ++i) {
        ids[i] = kNoDiskId;
    }
    if (state.client.isFeatureSupported(state.controller, kFeatureSpares) == 0) {
        consolePrintf("ERROR: Spares not supported\n");
        return 1;
    }
    if (!isOptionGiven("DS")) {
        consolePrintf("ERROR: /DS is a required parameter of /SP\n");
        return 1;
    }
    const UINT8 code = parseDiskSelection(ids, true);
    if (code != 0) {
        consolePrintf("ERROR: %s\n", selectionText(code));
        return 1;
    }
    if (!skipQuestions()) {
        deselectAll(state);
        consolePrintf("Selected Disks:\n");
        bool any = false;
        for (UINT8 i = 0; i < slotCount(state); ++i) {
            RaidDiskRecord record;
            readDisk(state, i, record);
            if ((record.attributes & kAttrMbrShadowing) != 0) {
                consolePrintf("\nERROR: Disk(s) with MBR shadowing are not allowed.\n");
                return 1;
            }
            if (ids[i] == kNoDiskId) {
                continue;
            }
            if ((record.stateFlags & kStatePassThrough) == 0) {
                consolePrintf("\nERROR: Disk(s) already claimed for RAID\n");
                return 1;
            }
            // One byte longer than the field, so the text is terminated even when the model fills
            // it completely.
            char model[sizeof(record.model) + 1];
            copyBytes(model, record.model, sizeof(record.model));
            model[sizeof(record.model)] = '\0';
            consolePrintf("-  ID: %d.%d  %s\n", state.client.getDiskIdMajor(state.controller, record.diskId),
                          state.client.getDiskIdMinor(state.controller, record.diskId), model);
            any = true;
        }
        if (!any) {
            consolePrintf("\nERROR: No disk selected.\n");
            return 1;
        }
        consolePrintf("\nWARNING: All data on the selected disks will be lost.");
        consolePrintf("\nAre you sure you want to mark the selected disks as spares? (y/n)");
        if (!askYesNo()) {
            return 1;
        }
    }
    if (!quiet()) {
        consolePrintf("Marking selected disks as spares...");
    }
    const UINT8 disks = state.client.getDiskCount(state.controller);
    for (UINT8 i = 0; i < disks; ++i) {
        // This loop follows the driver's disk count, not slotCount, so the index has to be checked
        // before ids is read with it.
        if (i >= kMaxPresentDisks) {
            consolePrintf("\nERROR: Unexpected disk index %d\n", i);
            return 1;
        }
        if (ids[i] == kNoDiskId) {
            continue;
        }
        const UINT32 status = state.client.markSpare(state.controller, i);
        if (status != 0) {
            consolePrintf("\nERROR: %s\n", state.client.getStatusText(state.controller, status));
            // Disks marked before the failure remain spares; the command does not undo them.
            return 1;
        }
    }
    if (!quiet()) {
        consolePrintf("Completed\n");
    }
    return 0;
}

}  // namespace uefi
