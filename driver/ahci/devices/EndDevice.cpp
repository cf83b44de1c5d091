/*
 * Base behaviour shared by the devices on a port: it turns IDENTIFY data, port capabilities and
 * registry settings into a set of feature records. setIdentifyData drives this by copying the
 * data, settling the kind and then recomputing each record's supported, desired and enabled flags.
 * AtaFeature::pendingSubcommand compares those flags to tell which SET FEATURES subcommand is
 * still due, and sendSetFeatures builds the command FIS and hands it to the port. Raw IDENTIFY
 * storage belongs to the derived class and is reached through virtual accessors, so the update
 * methods must not run before that class is constructed. The rest is default virtual behaviour and
 * a helper that fails a request with sense data.
 */
#include "ahci/devices/EndDevice.h"

#include <string.h>

#include "ahci/AhciRegistry.h"
#include "ahci/AhciSrbExtension.h"
#include "ahci/devices/EndDevicePort.h"
#include "nt/scsi.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x1d9e5a43, 0x7b20, 0x4c6f, {0xa1, 0x8d, 0x62, 0x03, 0xe9, 0x4f, 0x2b, 0x70}};

constexpr UCHAR kAtaSetFeatures = 0xEF;
constexpr UCHAR kSetFeaturesEnableApm = 0x05;
constexpr LONG kDefaultExitCsApmLevel = 128;
constexpr ULONG kFixedSenseBytes = 18;

const char* featureName(UCHAR count, UCHAR enable) {
    // Features with a count of 0 are told apart by their enable subcommand. The others share
    // subcommand 0x10, so only the count identifies them.
    if (count == 0) {
        switch (enable) {
            case 0x02: return "WRITE_CACHE";
            case 0x03: return "SET_TRANSFER_MODE";
            case 0x05: return "ADVANCED_POWER_MANAGEMENT";
            case 0x06: return "PUIS";
            case 0x95: return "MEDIA_STATUS";
            case 0xAA: return "READ_AHEAD";
            default: return "Unknown ata feature";
        }
    }
    switch (count) {
        case 2: return "DMA_SETUP_FIS_AUTO_ACTIVATE";
        case 3: return "DEVICE_INITIATED_POWER_MANAGEMENT";
        case 5: return "ASYNC_NOTIFICATION";
        case 7: return "DEVICE_AUTO_PARTIAL_TO_SLUMBER";
        case 9: return "DEVSLP";
        case 10: return "HYBRID_HINT";
        default: break;
    }
    // Here the count is a transfer-mode code, as chooseTransferMode produces it: 0x20 to 0x22 for
    // multiword DMA, 0x40 to 0x46 for Ultra DMA.
    if ((count >= 0x20 && count <= 0x22) || (count >= 0x40 && count <= 0x46)) return "UDMA_SPEED";
    return "Unknown ata feature";
}

// The highest set bit of bits `top`..0 of v, or -1.
int highestBit(USHORT v, int top) {
    // Bits above `top` are ignored: 0x203F with top 6 gives 5, although bit 13 is set.
    for (int b = top; b >= 0; --b) {
        if ((v >> b & 1) != 0) return b;
    }
    return -1;
}
}  // namespace

// ---------------------------------------------------------------- features

void AtaFeature::init(UCHAR count, UCHAR enable, UCHAR disable) {
    // The supported, desired and enabled flags are left alone, so they must be set separately.
    countValue = count;
    enableSubcommand = enable;
    disableSubcommand = disable;
    const char* text = featureName(count, enable);
    size_t n = strlen(text);
    if (n >= sizeof name) n = sizeof name - 1;
    memcpy(name, text, n);
    name[n] = 0;
}

bool AtaFeature::pendingSubcommand(UCHAR* subcommand) const {
    // When false is returned, *subcommand has not been written.
    if (supported == 0) return false;
    if (desired != 0 && enabled == 0) {
        *subcommand = enableSubcommand;
        return true;
    }
    if (desired == 0 && enabled != 0) {
        *subcommand = disableSubcommand;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- construction

EndDevice::EndDevice(EndDevicePort* attachedTo, ULONG deviceSignature)
    : devSleepFeature{},
      dipmFeature{},
      dmaSetupAutoActivateFeature{},
      writeCacheFeature{},
      transferModeFeature{},
      apmFeature{},
      currentTransferMode(0),
      port(attachedTo),
      signature(deviceSignature),
      kind(EndDeviceKind::Unknown),
      featureList{},
      featureListCount(0) {
    // These three features use the same subcommand pair, and the count register selects which one
    // the device switches.
    devSleepFeature.init(9, 0x10, 0x90);
    dipmFeature.init(3, 0x10, 0x90);
    dmaSetupAutoActivateFeature.init(2, 0x10, 0x90);
    writeCacheFeature.init(0, 0x02, 0x82);
    transferModeFeature.init(0, 0x03, 0x03);
    apmFeature.init(0, 0x05, 0x85);
    // The list order is the index order seen through feature(). The entries point at members of
    // this object, so they are valid only while it lives.
    appendFeature(&writeCacheFeature);
    appendFeature(&dmaSetupAutoActivateFeature);
    appendFeature(&dipmFeature);
    appendFeature(&devSleepFeature);
    appendFeature(&transferModeFeature);
    appendFeature(&apmFeature);
}

EndDevice::~EndDevice() {
    if (port != nullptr) port->clearLastRegisterFis();
}

bool EndDevice::appendFeature(AtaFeature* f) {
    // The constructor takes six of the eleven places, which leaves five for subclasses.
    if (f == nullptr || featureListCount >= kMaxFeatures) return false;
    featureList[featureListCount++] = f;
    return true;
}

// ---------------------------------------------------------------- base operations

bool EndDevice::sendSetFeatures(UCHAR countValue, UCHAR subcommand) {
    UCHAR fis[kCommandFisBytes] = {};
    fis[kFisType] = kFisTypeRegisterH2D;
    fis[kFisFlags] = kFisCommandBit;
    fis[kFisCommand] = kAtaSetFeatures;
    fis[kFisFeatures] = subcommand;
    UCHAR count = countValue;
    // Only enabling APM has its count replaced. The caller's level is then ignored in favour of
    // the port's configured one, or 128 when the setting is -1 or the port number is out of range.
    if (subcommand == kSetFeaturesEnableApm && port->osLevel() > 2) {
        // A system with connected standby leaves the disk at its exit level.
        const UCHAR p = port->portNumber();
        const LONG level = p < kAhciMaxPorts ? port->settings().exitCsApmLevel[p] : -1;
        count = static_cast<UCHAR>(level != -1 ? level : kDefaultExitCsApmLevel);
    }
    fis[kFisCount] = count;
    return port->issueInternalCommand(fis, 1, 0);
}

// A device without special power handling inherits these empty hooks, so callers need not check
// for support.
void EndDevice::applyConnectedStandbyApm(bool) {}
void EndDevice::doPowerDown(ULONG, bool) {}
void EndDevice::enterConnectedStandby() {}
void EndDevice::exitConnectedStandby() {}
void EndDevice::portModeChanged() {}
void EndDevice::teardown() {}

void EndDevice::detectKind(const UCHAR*) {
    if (signature == kAtaSignature) kind = EndDeviceKind::AtaDisk;
    else if (signature == kAtapiSignature) kind = EndDeviceKind::Atapi;
    else kind = EndDeviceKind::Unknown;
}

// Requests to power on or off also get 0, meaning ready, because the base device has no power
// switch.
ULONG EndDevice::queryReadiness(ULONG) { return 0; }

bool EndDevice::prepareStpPassThrough(SCSI_REQUEST_BLOCK* srb) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return false;
}
bool EndDevice::prepareSmartCommand(SCSI_REQUEST_BLOCK* srb) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return false;
}
bool EndDevice::prepareFirmwareRequest(SCSI_REQUEST_BLOCK* srb, const FirmwareRequest&) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return false;
}
void EndDevice::releasePreparedIoctl(SCSI_REQUEST_BLOCK*) {}

void EndDevice::updateQueueDepth() {
    const ULONG slotsLessOne =
        port->hbaCapabilities() >> EndDevicePort::kCapCommandSlotsShift & EndDevicePort::kCapCommandSlotsMask;
    // Both limits are stored as one less than the real count. A device value of 31 on a port
    // reporting 7 is cut to 7, and a depth of 8 is set.
    ULONG depth = identifyQueueDepth();
    if (depth > slotsLessOne) depth = slotsLessOne;
    if (!port->setUnitQueueDepth(depth + 1)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "EndDevice::updateQueueDepth: depth %u not set on port %u",
                  depth + 1, port->portNumber());
    }
}

// ---------------------------------------------------------------- IDENTIFY

USHORT EndDevice::identifyWord(ULONG w) {
    const UCHAR* id = identifyData();
    // The test is on the word's high byte, so a word only half inside the copy reads as 0.
    if (id == nullptr || 2 * w + 1 >= identifyDataSize()) return 0;
    return static_cast<USHORT>(id[2 * w] | id[2 * w + 1] << 8);
}

bool EndDevice::setIdentifyData(const UCHAR* data, ULONG length) {
    UCHAR* copy = identifyData();
    if (data == nullptr || copy == nullptr || length < kIdentifyDataBytes) return false;
    const ULONG size = identifyDataSize() < kIdentifyDataBytes ? identifyDataSize() : kIdentifyDataBytes;
    memcpy(copy, data, size);
    // The copy must be filled first, since detection and the property update read it through
    // identifyData(). An override of detectKind receives null here and cannot rely on its
    // argument.
    detectKind(nullptr);
    updateDeviceProperties();
    return true;
}

bool EndDevice::setSataLogPage(const UCHAR* data, ULONG length) {
    UCHAR* copy = sataLogPage();
    if (data == nullptr || copy == nullptr || length < kIdentifyDataBytes) return false;
    const ULONG size = sataLogPageSize() < kIdentifyDataBytes ? sataLogPageSize() : kIdentifyDataBytes;
    memcpy(copy, data, size);
    return true;
}

void EndDevice::updateDeviceProperties() {
    const AhciRegistrySettings& s = port->settings();
    const UCHAR p = port->portNumber();
    const bool knownPort = p < kAhciMaxPorts;
    const ULONG cap = port->hbaCapabilities();
    const ULONG cmd = port->portCommand();

    // The desired flag of the write cache is not touched here and keeps its earlier value.
    writeCacheFeature.supported = identifyBit(82, 5);
    writeCacheFeature.enabled = identifyBit(85, 5);

    dmaSetupAutoActivateFeature.supported = identifyBit(78, 2);
    dmaSetupAutoActivateFeature.desired =
        s.enableDmaSetupAutoActivate != 0 && (cap & EndDevicePort::kCapNcq) != 0;
    // Word 79 reports what is in force, while word 78 reports what the device offers.
    dmaSetupAutoActivateFeature.enabled = identifyBit(79, 2);

    // A port whose device may come and go cannot rely on the device to wake
    // the link, unless the platform sees the device's presence itself.
    const bool removable = (cmd & (EndDevicePort::kCmdHotPlugCapable | EndDevicePort::kCmdExternal)) != 0;
    const bool presenceSwitch = (cap & EndDevicePort::kCapMechanicalPresenceSwitch) != 0 &&
                                (cmd & EndDevicePort::kCmdPresenceSwitchAttached) != 0;
    const bool coldPresence = (cmd & EndDevicePort::kCmdColdPresenceDetection) != 0;
    dipmFeature.supported = identifyBit(78, 3);
    // On a hot-plug port with neither form of presence detection this is false even if the setting
    // asks for it, so a device that has the feature enabled is due the disable subcommand.
    dipmFeature.desired = knownPort && s.dipm[p] != 0 && (!removable || presenceSwitch || coldPresence);
    dipmFeature.enabled = identifyBit(79, 3);

    // The override only forces support; the enabled flag still comes from the device.
    devSleepFeature.supported = (knownPort && s.devSlpDeviceOverride[p] != 0) || identifyBit(78, 8);
    devSleepFeature.desired = port->allowsDeviceSleep();
    devSleepFeature.enabled = identifyBit(79, 8);

    chooseTransferMode();

    // While supported is 0, pendingSubcommand never asks for an APM command, whatever the setting
    // says.
    apmFeature.supported = 0;
    apmFeature.desired = s.enableApm != 0;
    apmFeature.enabled = 0;
}

void EndDevice::chooseTransferMode() {
    UCHAR code;
    bool selected;
    // Word 53 bit 2 says that word 88 is valid.
    if (identifyBit(53, 2)) {
        const USHORT w88 = identifyWord(88);
        const int mode = highestBit(w88, 6);
        code = static_cast<UCHAR>(mode >= 0 ? 0x40 + mode : 0x20);
        // The selected mode sits eight bits above its support bit. With word 88 at 0x043F the best
        // mode is 5 (code 0x45), but bit 10 shows mode 2 selected, so bit 13 is clear and the mode
        // still has to be set.
        selected = (w88 >> (8 + (mode >= 0 ? mode : 0)) & 1) != 0;
    } else {
        const USHORT w63 = identifyWord(63);
        const int mode = (w63 & 0x4) != 0 ? 2 : (w63 & 0x2) != 0 ? 1 : 0;
        code = static_cast<UCHAR>(0x20 + mode);
        selected = (w63 >> (8 + mode) & 1) != 0;
    }
    const USHORT w62 = identifyWord(62);
    if ((w62 & 0x8000) != 0) {
        // The PACKET-device form of word 62 names the modes itself.
        const int udma = highestBit(w62, 6);
        // If no mode bit is set, the code chosen above stands.
        if (udma >= 0) code = static_cast<UCHAR>(0x40 + udma);
        else if ((w62 & 0x200) != 0) code = 0x22;
        else if ((w62 & 0x100) != 0) code = 0x21;
        else if ((w62 & 0x80) != 0) code = 0x20;
        // The selection bits read above are not used for this form, so the mode counts as not yet
        // set.
        selected = false;
    }
    // The mode code travels in the count register, so the record is initialised again whenever the
    // mode is chosen.
    transferModeFeature.init(code, 0x03, 0x03);
    transferModeFeature.supported = 1;
    transferModeFeature.desired = 1;
    transferModeFeature.enabled = selected;
    currentTransferMode = code;
}

// ---------------------------------------------------------------- sense

bool EndDevice::setCheckConditionSense(SCSI_REQUEST_BLOCK* srb, UCHAR senseKey, UCHAR asc, UCHAR ascq) {
    // Both status fields are set before the buffer is examined, so the request fails the same way
    // with or without sense data.
    srb->SrbStatus = SRB_STATUS_ERROR;
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    if (srb->SenseInfoBuffer == nullptr || srb->SenseInfoBufferLength < kFixedSenseBytes) {
        srb->SenseInfoBufferLength = 0;
        return false;
    }
    UCHAR* sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
    // Clearing uses the caller's full buffer length, so it must come before the length is reduced
    // to 18.
    memset(sense, 0, srb->SenseInfoBufferLength);
    sense[0] = 0x70;
    sense[2] = senseKey;
    // Additional length counts the bytes after byte 7: 8 + 10 = 18, the size reported below.
    sense[7] = 0x0A;
    sense[12] = asc;
    sense[13] = ascq;
    srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    srb->SenseInfoBufferLength = kFixedSenseBytes;
    return true;
}
