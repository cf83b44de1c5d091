// StorPort's power-setting notifications and its inline-encryption query of a
// PCI function, on the adapters of the stand-in's PnP manager.
#include <cstring>
#include <sstream>

#include "nt/powerinfo.h"
#include "nt/powersetting.h"
#include "nt/storportpower.h"
#include "os/callbacks/CallbackObjects.h"
#include "os/kernel/MachineImpl.h"
#include "os/storport/StorPort.h"

namespace hbxos {

namespace {
// As many settings as the power manager lets one device subscribe to.
constexpr ULONG kMaxPowerSettings = 32;
}  // namespace

// Each accepted call replaces the whole earlier list. A count of 0 is refused, so a subscription
// cannot be emptied this way.
ULONG StorPortAdapter::registerPowerSettings(ULONG count, const GUID* guids) {
    if (count == 0 || count > kMaxPowerSettings || guids == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    powerSettingGuids.assign(guids, guids + count);
    return STOR_STATUS_SUCCESS;
}

// Tells the miniport of a new value and returns whether it was told: the setting must be
// subscribed to, the adapter started and the control type claimed.
bool StorPortAdapter::changePowerSetting(const GUID& setting, std::vector<uint8_t> value) {
    bool registered = false;
    for (const GUID& g : powerSettingGuids) registered = registered || IsEqualGUID(g, setting);
    if (!registered || state_ != State::Started) return false;
    // Only a miniport that claimed the control type hears of settings.
    const size_t type = ScsiPowerSettingNotification;
    // The size test comes first because the list is empty until find-adapter has run.
    if (type >= supportedAdapterControl.size() || !supportedAdapterControl[type]) return false;
    STOR_POWER_SETTING_INFO info{};
    info.PowerSettingGuid = setting;
    // The value lives in this call's own vector, so the miniport must copy what it wants to keep
    // before it returns. An empty value is passed as null with length 0.
    info.Value = value.empty() ? nullptr : value.data();
    info.ValueLength = static_cast<ULONG>(value.size());
    adapterControl(ScsiPowerSettingNotification, &info);
    return true;
}

bool PowerManager::platformAoAc() { return CallbackObjects::current().aoAc; }

void PowerManager::setPlatformAoAc(bool aoAc) { CallbackObjects::current().aoAc = aoAc; }

bool PowerManager::inConnectedStandby() { return CallbackObjects::current().inConnectedStandby; }

// Moves the platform into or out of connected standby and hints it to the miniports. False means
// nothing changed: the platform lacks AoAc or is in that state already, and no miniport is called.
bool PowerManager::connectedStandby(bool enter) {
    CallbackObjects& power = CallbackObjects::current();
    if (!power.aoAc || power.inConnectedStandby == enter) return false;
    // Set before the calls below, so a miniport that leads back to a query of the state sees the
    // new one.
    power.inConnectedStandby = enter;
    constexpr ULONG kSystemPowerLowest = 1;
    constexpr ULONG kSystemPowerMedium = 3;
    STOR_SYSTEM_POWER_HINTS hints{};
    hints.Version = 1;
    hints.Size = sizeof(hints);
    // Entering gives level 1 with 1000 ms allowed for resuming; leaving gives level 3 with 0 ms.
    // One structure serves all adapters in turn.
    hints.SystemPower = enter ? kSystemPowerLowest : kSystemPowerMedium;
    hints.ResumeLatencyMSec = enter ? 1000 : 0;
    const size_t type = ScsiAdapterSystemPowerHints;
    for (const auto& adapter : StorPort::current().adapters()) {
        // An adapter that is not started is passed over, and the hint is not repeated to it later.
        if (adapter == nullptr || adapter->state() != StorPortAdapter::State::Started) continue;
        if (type >= adapter->supportedAdapterControl.size() || !adapter->supportedAdapterControl[type]) continue;
        adapter->adapterControl(ScsiAdapterSystemPowerHints, &hints);
    }
    return true;
}

}  // namespace hbxos

// Answers PlatformInformation alone. That level takes no input, so any input pointer or length is
// refused.
NTSTATUS ZwPowerInformation(POWER_INFORMATION_LEVEL level, PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer,
                            ULONG outputLength) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "ZwPowerInformation");
    if (level != PlatformInformation) return STATUS_NOT_IMPLEMENTED;
    if (inputBuffer != nullptr || inputLength != 0) return STATUS_INVALID_PARAMETER;
    if (outputBuffer == nullptr || outputLength < sizeof(POWER_PLATFORM_INFORMATION)) return STATUS_BUFFER_TOO_SMALL;
    // Only AoAc is written; the rest of the caller's structure keeps its contents.
    static_cast<POWER_PLATFORM_INFORMATION*>(outputBuffer)->AoAc = static_cast<BOOLEAN>(hbxos::PowerManager::platformAoAc() ? 1 : 0);
    return STATUS_SUCCESS;
}

ULONG StorPortGetInlineEncryptionInformation(PVOID ext, ULONG busNumber, ULONG slotNumber, PVOID buffer) {
    hbxos::StorPortAdapter* a = hbxos::StorPort::current().adapterOf(ext);
    if (a == nullptr) {
        std::ostringstream s;
        s << "StorPortGetInlineEncryptionInformation for " << ext << ", which no started adapter owns";
        hbxos::machineImpl().fail("storport", s.str());
        return STOR_STATUS_INVALID_PARAMETER;
    }
    // Recorded before the buffer is checked, so a call with a null buffer can be seen as well.
    a->inlineEncryptionQueries.push_back({busNumber, slotNumber, buffer});
    if (buffer == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    // The status is the one a test has set; the buffer itself is not filled here.
    return a->inlineEncryptionAnswer;
}
