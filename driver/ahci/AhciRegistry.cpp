/*
 * Turns registry values into the driver's per-port and controller-wide settings, and holds timing
 * lists that give a drive its value by a wildcard pattern. Rule tables name each value, its limits
 * and the field it fills, so load runs the same few loops over them. AhciRegistrySettings::load
 * first puts every field at its absent value and then overwrites it with what the registry holds;
 * a crash-dump instance stops after the first half. The lists come from multi-string values that
 * are parsed once into fixed entries, and lookup later picks the best match without touching the
 * registry.
 */
#include "ahci/AhciRegistry.h"

#include <string.h>

#include "nt/registry.h"
#include "platform/DriverGlobals.h"
#include "platform/RegistryParameters.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x3a6c2b10, 0x51d4, 0x4e0b, {0x8f, 0x62, 0x19, 0xc4, 0x0d, 0x7e, 0xa3, 0x55}};

constexpr LONG kLongMin = static_cast<LONG>(0x80000000u);
constexpr LONG kLongMax = 0x7FFFFFFF;

using Rule = AhciRegistrySettings::Rule;

// A boolean with default d: absent gives d, 0 and 1 are taken, anything else gives d.
constexpr Rule boolean(const char* name, LONG d) { return Rule{name, d, 0, 1, d}; }

// Pairs a rule with the per-port array it fills. The pointer to member lets one loop serve all the
// settings, so a new port value needs only its field and a table row.
struct PortRule {
    Rule rule;
    LONG (AhciRegistrySettings::*field)[kAhciMaxPorts];
};

// The numbers are absent, minimum, maximum and otherwise. An absent value of -1 outside the range
// keeps "not set" distinct from a bad setting: DevSlpMDAT gives -1 when missing, but 10 when the
// registry holds 40.
const PortRule kPortRules[] = {
    {{"SurpriseRemovalOk", -1, kLongMin, kLongMax, -1}, &AhciRegistrySettings::surpriseRemovalOk},
    {boolean("ANEnable", 0), &AhciRegistrySettings::anEnable},
    {boolean("HIPM", 1), &AhciRegistrySettings::hipm},
    {boolean("DIPM", 1), &AhciRegistrySettings::dipm},
    {{"SIPM", 75, 0, 300000, 75}, &AhciRegistrySettings::sipm},
    {boolean("LPMDState", 1), &AhciRegistrySettings::lpmdState},
    {boolean("GTF", 1), &AhciRegistrySettings::gtf},
    {boolean("ASREnable", 1), &AhciRegistrySettings::asrEnable},
    {boolean("DevSlp", 1), &AhciRegistrySettings::devSlp},
    {{"DevSlpMDAT", -1, 1, 31, 10}, &AhciRegistrySettings::devSlpMdat},
    {{"DevSlpDETO", -1, 1, 255, 20}, &AhciRegistrySettings::devSlpDeto},
    {{"DevSlpDITO", -1, 0, 16368, 10000}, &AhciRegistrySettings::devSlpDito},
    {{"DevSlpDITOsmall", -1, 0, 16368, 300}, &AhciRegistrySettings::devSlpDitoSmall},
    {boolean("DevSlpDeviceOverride", 0), &AhciRegistrySettings::devSlpDeviceOverride},
    {boolean("CsApmNotification", 1), &AhciRegistrySettings::csApmNotification},
    {{"EnterCsApmLevel", -1, 1, 254, 16}, &AhciRegistrySettings::enterCsApmLevel},
    {{"ExitCsApmLevel", -1, 1, 254, 128}, &AhciRegistrySettings::exitCsApmLevel},
    {{"ApmOnAC", 0, 0, 254, 0}, &AhciRegistrySettings::apmOnAc},
    {{"ApmOnDC", 0, 0, 254, 0}, &AhciRegistrySettings::apmOnDc},
};

struct ControllerRule {
    Rule rule;
    LONG AhciRegistrySettings::*field;
};

const ControllerRule kControllerRules[] = {
    {{"EnableAPM", -1, 0, 1, 1}, &AhciRegistrySettings::enableApm},
    {boolean("EnableDmaSetupAutoActivate", 1), &AhciRegistrySettings::enableDmaSetupAutoActivate},
    {boolean("EnableWriteCache", 1), &AhciRegistrySettings::enableWriteCache},
    {boolean("EnableNCQ", 1), &AhciRegistrySettings::enableNcq},
    {boolean("EnableMediaStatusNotification", 0), &AhciRegistrySettings::enableMediaStatusNotification},
    {boolean("OddZeroPowerEnable", 1), &AhciRegistrySettings::oddZeroPowerEnable},
    {{"SecondsToOddZeroPower", 60, 30, 300, 60}, &AhciRegistrySettings::secondsToOddZeroPower},
    {boolean("IgnoreFUA", 1), &AhciRegistrySettings::ignoreFua},
    {boolean("DeviceSleep", 1), &AhciRegistrySettings::deviceSleep},
    {boolean("DeviceSleepCs", 1), &AhciRegistrySettings::deviceSleepCs},
    {{"DeviceSleepBiosConfig", -1, 0, 1, 1}, &AhciRegistrySettings::deviceSleepBiosConfig},
    {{"AoacTimeout", 30, 30, 90, 30}, &AhciRegistrySettings::aoacTimeout},
    {boolean("HybridHintDisabled", 0), &AhciRegistrySettings::hybridHintDisabled},
    {{"HybridHintReset", -1, 1, kLongMax, 0}, &AhciRegistrySettings::hybridHintReset},
    {{"HiberFileHintDisable", 0, 0, kLongMax, 0}, &AhciRegistrySettings::hiberFileHintDisable},
};

// The limits apply to each entry's value; a string outside them is dropped alone and the rest of
// the list stays.
struct ListRule {
    const char* name;
    AhciDriveTimingList AhciRegistrySettings::*list;
    LONG minimum;
    LONG maximum;
};

const ListRule kListRules[] = {
    {"CsDeviceSleepIdleTimeoutInMS", &AhciRegistrySettings::csDeviceSleepIdleTimeout, 0, 16368},
    {"DeviceSleepIdleTimeoutInMS", &AhciRegistrySettings::deviceSleepIdleTimeout, 0, 16368},
    {"DeviceSleepExitTimeoutInMS", &AhciRegistrySettings::deviceSleepExitTimeout, 1, 255},
    {"MinimumDeviceSleepAssertionTimeInMS", &AhciRegistrySettings::minimumDeviceSleepAssertionTime, 1, 31},
};

// The value is printed signed, as bound compares it, so a stored 0xFFFFFFFF shows as -1.
void traceOutOfRange(const char* name, ULONG read, const Rule& rule) {
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "AhciRegistrySettings::load: %s = %d outside %d..%d, taken as %d",
              name, static_cast<int>(read), static_cast<int>(rule.minimum), static_cast<int>(rule.maximum),
              static_cast<int>(rule.otherwise));
}

// Letters, digits and '-' stand for themselves in a pattern, '?' and '*' are wildcards. A key with
// another character, such as '_' or a tab, makes parseEntry refuse the string.
bool isKeyChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || c == '*' ||
           c == '-';
}

// Single-byte text held in UTF-16 data already checked to have no wide characters.
struct WideText {
    const UCHAR* data;
    ULONG start;   // in characters
    ULONG length;  // in characters
    // Reads the low byte of the UTF-16 unit and checks no bounds; callers keep i below length.
    char at(ULONG i) const { return static_cast<char>(data[2 * (start + i)]); }
};

// One "KEY VALUE" string; false when it is not one.
bool parseEntry(const WideText& text, LONG minimum, LONG maximum, AhciDriveTimingEntry* out) {
    ULONG tokenStart[2] = {};
    ULONG tokenLength[2] = {};
    ULONG n = 0;
    for (ULONG i = 0; i < text.length;) {
        if (text.at(i) == ' ') {
            ++i;
            continue;
        }
        // Tested before the token is stored, since the two arrays have room for two tokens only.
        // Trailing spaces do not get here, so "AB*  20 " is still a valid entry.
        if (n == 2) return false;  // a third token
        tokenStart[n] = i;
        while (i < text.length && text.at(i) != ' ') {
            ++tokenLength[n];
            ++i;
        }
        ++n;
    }
    if (n != 2) return false;
    const ULONG keyLength = tokenLength[0];
    if (keyLength == 0 || keyLength > AhciDriveTimingList::kMaxKeyChars) return false;
    char key[AhciDriveTimingList::kMaxKeyChars + 1];
    for (ULONG i = 0; i < keyLength; ++i) {
        key[i] = text.at(tokenStart[0] + i);
        if (!isKeyChar(key[i])) return false;
        // matchWeight searches the key for the character after a star as a literal, so a second
        // star there would be looked for as text.
        if (i != 0 && key[i] == '*' && key[i - 1] == '*') return false;
    }
    const ULONG valueLength = tokenLength[1];
    if (valueLength == 0 || valueLength > AhciDriveTimingList::kMaxValueDigits) return false;
    ULONG64 value = 0;
    for (ULONG i = 0; i < valueLength; ++i) {
        char c = text.at(tokenStart[1] + i);
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<ULONG>(c - '0');
    }
    // A negative minimum is raised to 0 first; converted to unsigned as it is, it would become
    // huge and refuse every value.
    if (value < static_cast<ULONG64>(minimum < 0 ? 0 : minimum) || value > static_cast<ULONG64>(maximum)) return false;
    // The entry is written only after all checks have passed, so a refused string leaves the slot
    // as reset made it for the next one.
    memcpy(out->key, key, keyLength);
    out->key[keyLength] = 0;
    out->value = static_cast<LONG>(value);
    return true;
}

// The weight of `pattern` against `key`, or -1 when it does not match. A
// literal at key position i weighs (key length - i), so agreement early in a
// serial number counts for more than agreement late in it.
LONG matchWeight(const char* pattern, const char* key, ULONG keyLength) {
    LONG weight = 0;
    ULONG p = 0;
    ULONG k = 0;
    while (pattern[p] != 0) {
        const char c = pattern[p];
        if (c == '*') {
            const char next = pattern[p + 1];
            // A closing star also needs a character to take: "AB*" does not match the key "AB".
            if (next == 0) return k < keyLength ? weight : -1;
            // The star takes at least one character; the pattern goes on where
            // its next character is found.
            ULONG j = k + 1;
            // A '?' after the star accepts whatever comes next, so there is nothing to search for
            // and the star takes exactly one character.
            if (next != '?') {
                while (j < keyLength && key[j] != next) ++j;
            }
            if (j >= keyLength) return -1;
            k = j;
            ++p;
            continue;
        }
        if (k >= keyLength) return -1;
        if (c != '?') {
            if (key[k] != c) return -1;
            weight += static_cast<LONG>(keyLength - k);
        }
        ++p;
        ++k;
    }
    // The pattern must use up the whole key: "AB" does not match "ABC".
    return k == keyLength ? weight : -1;
}
}  // namespace

// ---------------------------------------------------------------- drive timing lists

void AhciDriveTimingList::reset() {
    memset(entries, 0, sizeof entries);
    // -1 is also lookup's answer for no match, and parsed values are never negative.
    for (auto& e : entries) e.value = -1;
    count = 0;
}

// Expects UTF-16 strings, each ended by a NUL, with an empty one closing the list. A refusal
// happens before reset, so the list then keeps its former content. True means the data was
// readable, even if no string in it made an entry.
bool AhciDriveTimingList::parse(const UCHAR* data, ULONG length, LONG minimum, LONG maximum) {
    if (data == nullptr || length == 0 || length > kBufferBytes) return false;
    // An odd last byte is dropped, which keeps the high-byte reads below inside the data.
    const ULONG characters = length / 2;
    // The keys are single-byte text: one wider character spoils the value.
    for (ULONG i = 0; i < characters; ++i) {
        if (data[2 * i + 1] != 0) return false;
    }
    reset();
    ULONG position = 0;
    // Refused strings count towards the limit too. Since count never runs ahead of strings,
    // entries[count] stays within the array.
    for (ULONG strings = 0; strings < kMaxEntries && position < characters; ++strings) {
        WideText text{data, position, 0};
        while (position < characters && data[2 * position] != 0) {
            ++text.length;
            ++position;
        }
        if (text.length == 0) break;  // the list's terminating empty string
        ++position;                   // the string's NUL
        if (parseEntry(text, minimum, maximum, &entries[count])) ++count;
    }
    return true;
}

// Fills one list from the registry and returns true only if at least one entry was kept. The value
// name carries no controller or port number, unlike the per-port settings.
BOOLEAN AhciDriveTimingList::load(const AhciRegistrySettings* settings, AhciDriveTimingList* list,
                                  const char* valueName, LONG minimum, LONG maximum) {
    if (isCrashdumpMode() || valueName == nullptr || settings == nullptr || list == nullptr) return FALSE_B;
    if (settings->registry == nullptr) return FALSE_B;
    void* ext = settings->registry->hwDeviceExtension;
    ULONG length = kBufferBytes;
    UCHAR* buffer = StorPortAllocateRegistryBuffer(ext, &length);
    if (buffer == nullptr) return FALSE_B;
    memset(buffer, 0, kBufferBytes);
    // The same variable carried the allocation's size in and out; the read needs the capacity
    // again and then leaves the length that parse goes by.
    length = kBufferBytes;
    bool read = StorPortRegistryRead(ext, reinterpret_cast<UCHAR*>(const_cast<char*>(valueName)), 1, REG_MULTI_SZ,
                                     buffer, &length) != FALSE_B;
    bool parsed = read && list->parse(buffer, length, minimum, maximum);
    // The buffer can go at once because parseEntry has copied keys and values into the list.
    StorPortFreeRegistryBuffer(ext, buffer);
    // A missing value is normal and stays silent; the warning is for data that parse refused as a
    // whole.
    if (read && !parsed) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "AhciDriveTimingList::load: %s ignored (length %u)", valueName,
                  length);
    }
    return parsed && list->count != 0 ? TRUE_B : FALSE_B;
}

// Returns the value of the heaviest matching pattern, or -1 if none matches. With "*" at 100 and
// "AB*" at 200, the drive "ABCD" gets 200 and "XY" gets 100.
LONG AhciDriveTimingList::lookup(const char* driveKey, const AhciDriveTimingList* list) {
    if (driveKey == nullptr || list == nullptr) return -1;
    ULONG keyLength = 0;
    while (keyLength < kMaxKeyChars && driveKey[keyLength] != 0) ++keyLength;
    LONG best = -1;
    LONG bestValue = -1;
    const ULONG count = list->count < kMaxEntries ? list->count : kMaxEntries;
    for (ULONG i = 0; i < count; ++i) {
        LONG weight = matchWeight(list->entries[i].key, driveKey, keyLength);
        // Strictly greater, so of two equally heavy patterns the earlier one in the list wins.
        if (weight > best) {
            best = weight;
            bestValue = list->entries[i].value;
        }
    }
    return bestValue;
}

// ---------------------------------------------------------------- settings

LONG AhciRegistrySettings::bound(const Rule& rule, bool present, ULONG read) {
    if (!present) return rule.absent;
    // The DWORD is taken as signed: 0xFFFFFFFF becomes -1. For DevSlpDITO that lies below 0 and
    // yields 10000, not the -1 of an absent value.
    const LONG v = static_cast<LONG>(read);
    return v >= rule.minimum && v <= rule.maximum ? v : rule.otherwise;
}

bool AhciRegistrySettings::readDword(const char* valueName, ULONG* value) const {
    // Without a registry every value counts as absent, and the caller's variable is left alone.
    if (registry == nullptr) return false;
    return registry->readDword(valueName, value);
}

void AhciRegistrySettings::setDefaults() {
    for (const PortRule& r : kPortRules) {
        for (ULONG port = 0; port < kAhciMaxPorts; ++port) (this->*r.field)[port] = r.rule.absent;
    }
    for (const ControllerRule& r : kControllerRules) this->*r.field = r.rule.absent;
    for (const ListRule& r : kListRules) (this->*r.list).reset();
}

// The registry pointer must be set before the loops, as readDword and the list load both go
// through it.
void AhciRegistrySettings::load(ULONG number, RegistryParameters* parameters) {
    controllerNumber = number;
    registry = parameters;
    setDefaults();
    // Defaults are already in place here, so a crash-dump instance runs on the absent values and
    // empty lists.
    if (isCrashdumpMode()) return;
    for (ULONG port = 0; port < kAhciMaxPorts; ++port) {
        for (const PortRule& r : kPortRules) {
            char name[100];
            // Builds names such as "Controller0Phy2HIPM", so each port of each controller can be
            // set by itself.
            formatText(name, sizeof name, "Controller%lu%s%d%s", static_cast<unsigned long>(controllerNumber), "Phy",
                       static_cast<int>(port), r.rule.name);
            ULONG v = 0;
            bool present = readDword(name, &v);
            (this->*r.field)[port] = bound(r.rule, present, v);
            if (present && (this->*r.field)[port] != static_cast<LONG>(v)) traceOutOfRange(name, v, r.rule);
        }
    }
    // The result is not needed: a list that could not be loaded is still empty from setDefaults,
    // and lookup then answers -1.
    for (const ListRule& r : kListRules) {
        AhciDriveTimingList::load(this, &(this->*r.list), r.name, r.minimum, r.maximum);
    }
    for (const ControllerRule& r : kControllerRules) {
        ULONG v = 0;
        bool present = readDword(r.rule.name, &v);
        this->*r.field = bound(r.rule, present, v);
        // Warns when the stored value differs from the one read. HybridHintReset set to 0 is below
        // its minimum of 1 but is replaced by 0, so it passes without a warning.
        if (present && this->*r.field != static_cast<LONG>(v)) traceOutOfRange(r.rule.name, v, r.rule);
    }
}
