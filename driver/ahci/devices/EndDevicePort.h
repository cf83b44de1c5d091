// What an attached device needs of its AHCI port: the port's settings and
// registers as far as the device's feature choices depend on them, its
// internal command slot, and the queue-depth report for its unit. The port
// implements it; the device holds nothing else of the port.
#pragma once

#include "nt/types.h"

class AhciRegistrySettings;

class EndDevicePort {
public:
    // HBA CAP bits the device's choices read.
    static constexpr ULONG kCapNcq = 1u << 30;
    static constexpr ULONG kCapMechanicalPresenceSwitch = 1u << 28;
    static constexpr ULONG kCapAggressiveLinkPower = 1u << 26;
    static constexpr ULONG kCapCommandSlotsShift = 8;
    static constexpr ULONG kCapCommandSlotsMask = 0x1F;
    // PxCMD bits.
    static constexpr ULONG kCmdHotPlugCapable = 1u << 18;
    static constexpr ULONG kCmdPresenceSwitchAttached = 1u << 19;
    static constexpr ULONG kCmdColdPresenceDetection = 1u << 20;
    static constexpr ULONG kCmdExternal = 1u << 21;

    virtual UCHAR portNumber() const = 0;
    virtual const AhciRegistrySettings& settings() const = 0;
    virtual ULONG hbaCapabilities() const = 0;
    virtual ULONG portCommand() const = 0;
    // The port's DevSleep policy lets the device sleep.
    virtual bool allowsDeviceSleep() const = 0;
    // The platform's operating-system level.
    virtual LONG osLevel() const = 0;
    // Issues a command without an SRB in the internal slot: a 20-byte FIS,
    // with one PRD entry over the port's data buffer of byteCount bytes.
    virtual bool issueInternalCommand(const UCHAR* fis, ULONG prdEntries, ULONG byteCount) = 0;
    // Forgets the device's last register FIS in the received-FIS area.
    virtual void clearLastRegisterFis() = 0;
    // The child-port queue-depth service for this port's unit.
    virtual bool setUnitQueueDepth(ULONG depth) = 0;

protected:
    ~EndDevicePort() = default;
};
