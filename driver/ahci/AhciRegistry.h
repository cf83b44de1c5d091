// The AHCI controller's registry settings: per-port values for each of the
// eight ports, controller-wide values and four per-drive DevSleep lists, all
// read once when the controller is built and never written. Every value comes
// from outside the driver: it is bounded here, and the rest of the AHCI code
// takes the settings as they stand.
#pragma once

#include "nt/types.h"

class RegistryParameters;
class AhciRegistrySettings;

constexpr ULONG kAhciMaxPorts = 8;

struct AhciDriveTimingEntry {
    char key[21];  // pattern: letters, digits, "?", "*" and "-", NUL-terminated
    LONG value;
};

// One REG_MULTI_SZ list of "KEY VALUE" strings; a drive finds its value by
// matching its serial number against the keys.
struct AhciDriveTimingList {
    static constexpr ULONG kMaxEntries = 50;
    static constexpr ULONG kMaxKeyChars = 20;
    static constexpr ULONG kMaxValueDigits = 10;
    static constexpr ULONG kBufferBytes = 3200;

    AhciDriveTimingEntry entries[kMaxEntries];
    ULONG count;

    // Count 0, every value -1.
    void reset();
    // Replaces the list with the valid strings of `data` (UTF-16, as read);
    // false when the value as a whole is unusable (the list is then untouched).
    bool parse(const UCHAR* data, ULONG length, LONG minimum, LONG maximum);

    // TRUE when at least one entry was stored.
    static BOOLEAN load(const AhciRegistrySettings* settings, AhciDriveTimingList* list, const char* valueName,
                        LONG minimum, LONG maximum);
    // The value of the best-matching entry for the drive key (its serial
    // number), or -1.
    static LONG lookup(const char* driveKey, const AhciDriveTimingList* list);
};

class AhciRegistrySettings {
public:
    // Reads everything; in the crash-dump instance every value keeps its default.
    void load(ULONG controllerNumber, RegistryParameters* registry);
    // Every value as if nothing were stored.
    void setDefaults();

    // A REG_DWORD through the platform's reader: false when absent or unreadable.
    bool readDword(const char* valueName, ULONG* value) const;

    ULONG controllerNumber;
    RegistryParameters* registry;  // the platform context's, on its device extension

    // Per port.
    LONG surpriseRemovalOk[kAhciMaxPorts];
    LONG anEnable[kAhciMaxPorts];
    LONG hipm[kAhciMaxPorts];
    LONG dipm[kAhciMaxPorts];
    LONG sipm[kAhciMaxPorts];
    LONG lpmdState[kAhciMaxPorts];
    LONG gtf[kAhciMaxPorts];
    LONG asrEnable[kAhciMaxPorts];
    LONG devSlp[kAhciMaxPorts];
    LONG devSlpMdat[kAhciMaxPorts];
    LONG devSlpDeto[kAhciMaxPorts];
    LONG devSlpDito[kAhciMaxPorts];
    LONG devSlpDitoSmall[kAhciMaxPorts];
    LONG devSlpDeviceOverride[kAhciMaxPorts];
    LONG csApmNotification[kAhciMaxPorts];
    LONG enterCsApmLevel[kAhciMaxPorts];
    LONG exitCsApmLevel[kAhciMaxPorts];
    LONG apmOnAc[kAhciMaxPorts];
    LONG apmOnDc[kAhciMaxPorts];

    AhciDriveTimingList csDeviceSleepIdleTimeout;
    AhciDriveTimingList deviceSleepIdleTimeout;
    AhciDriveTimingList deviceSleepExitTimeout;
    AhciDriveTimingList minimumDeviceSleepAssertionTime;

    // Controller-wide.
    LONG enableApm;
    LONG enableDmaSetupAutoActivate;
    LONG enableWriteCache;
    LONG enableNcq;
    LONG enableMediaStatusNotification;
    LONG oddZeroPowerEnable;
    LONG secondsToOddZeroPower;
    LONG ignoreFua;
    LONG deviceSleep;
    LONG deviceSleepCs;
    LONG deviceSleepBiosConfig;
    LONG aoacTimeout;
    LONG hybridHintDisabled;
    LONG hybridHintReset;
    LONG hiberFileHintDisable;

    // How one value is bounded: absent gives `absent`; a read value within
    // [minimum, maximum] is kept, any other gives `otherwise`.
    struct Rule {
        const char* name;
        LONG absent;
        LONG minimum;
        LONG maximum;
        LONG otherwise;
    };
    static LONG bound(const Rule& rule, bool present, ULONG read);
};
