// A scripted child miniport below the transport, standing in for the bus
// driver and the controller drivers behind it: per address it answers REPORT
// LUNS, INQUIRY and its VPD pages, READ CAPACITY, TEST UNIT READY, ATA
// PASS-THROUGH IDENTIFY and SET FEATURES, SECURITY PROTOCOL IN, the private
// "TavixRmp" queries, the PnP capabilities query and reads and writes over a
// block store. A completion comes inline, after a delay (from a DPC) or
// never; a hook can answer any request itself. Every request is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hw/media/BlockStore.h"
#include "nt/miniport.h"
#include "platform/AddressMap.h"

class Transport;

namespace scantest {

enum class Answer { Inline, Later, Never };

struct ChildUnit {
    UCHAR type = 0;
    bool removable = false;
    bool ata = true;   // INQUIRY byte 36 starts with "ATA"
    bool nvme = false;  // vendor "NVMe    "
    std::string vendor = "HBXSIM  ";
    std::string product = "SCRIPTED DISK   ";
    std::string revision = "1.00";
    std::string serial = "SERIAL0";
    std::string model = "HBXSIM SCRIPTED DISK";
    uint64_t blocks = 1u << 16;
    uint32_t blockSize = 512;
    // Power-up in standby: IDENTIFY word 2 reads 37C8h until a spin-up.
    bool inStandby = false;
    bool puisEnabled = false;
    bool securitySupported = false;
    bool passwordLocked = false;
    // VPD pages by page code that replace the defaults (B0 page: MAXIMUM TRANSFER LENGTH in blocks).
    std::map<UCHAR, std::vector<UCHAR>> pages;
    ULONG maxTransferBlocks = 0;
    std::vector<UCHAR> tcgLevel0;  // empty: SECURITY PROTOCOL IN 01h fails
    USHORT pciDeviceId = 0x1234;
    USHORT secondId = 0x5678;
    ULONG linkKind = 2;
    // Data; none: reads and writes fail.
    hbxhw::media::BlockStore* store = nullptr;  // data; none: reads and writes fail
};

struct ChildCall {
    UCHAR function;
    UCHAR cdb0;
    UCHAR cdb1;
    UCHAR cdb2;
    UCHAR cdb4;
    UCHAR cdb14;
    UCHAR path, target, lun;
    ULONG tag;
    ULONG controlCode;
    int64_t at;
};

// The hook: an SRB status to answer with, or nothing to let the unit answer.
using ChildHook = std::function<std::optional<UCHAR>(SCSI_REQUEST_BLOCK* srb)>;

struct ChildScript {
    UCHAR buses = 1;
    UCHAR targets = 8;
    UCHAR luns = 8;
    ULONG maximumTransfer = 0x20000;
    ULONG physicalBreaks = 33;
    ULONG srbExtensionSize = 64;
    std::map<ULONG, ChildUnit> units;  // by UnitAddressKey value
    // REPORT LUNS replies by path << 8 | target; absent: the LUNs of the units present there.
    std::map<ULONG, std::vector<UCHAR>> lunLists;
    Answer answer = Answer::Inline;
    int64_t delay100ns = 2000;
    ChildHook hook;
    std::vector<ChildCall> calls;
    std::vector<std::pair<ULONG, LONG>> unitControls;  // {type, power state or -1}
    std::function<void()> onUnitControl;  // runs inside the child's unit control
    ULONG findAdapterResult = 0;  // SP_RETURN_FOUND
    ULONG featureSupport = 0;     // the template's FeatureSupport
    bool hasResetBus = false;     // the template carries a HwResetBus, which counts its calls
    std::vector<ULONG> busResets;  // the paths HwResetBus was called for
    Transport* transport = nullptr;
    std::vector<SCSI_REQUEST_BLOCK*> never;  // requests never answered, in order
    // Under the RAID port layer: completions go up through its notification,
    // which routes them by their tag (pass-through SRBs too).
    bool stacked = false;
    void* extension = nullptr;  // the child extension find-adapter was given
};

ChildScript& script();
void resetScript();
HW_INITIALIZATION_DATA childTemplate();

ChildUnit& addUnit(UCHAR path, UCHAR target, UCHAR lun, const std::string& serial);
ChildUnit* unitAt(UCHAR path, UCHAR target, UCHAR lun);
void removeUnit(UCHAR path, UCHAR target, UCHAR lun);

// Completes a request the script held (Answer::Never or a hook) with the status.
void completeHeld(SCSI_REQUEST_BLOCK* srb, UCHAR status);

// The calls with this CDB byte 0 (EXECUTE_SCSI) at the address.
size_t countCalls(UCHAR cdb0, UCHAR path, UCHAR target, UCHAR lun);

}  // namespace scantest
