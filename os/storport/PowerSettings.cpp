// StorPort's power-setting notifications and its inline-encryption query of a
// PCI function, on the adapters of the stand-in's PnP manager.
#include <cstring>
#include <sstream>

#include "nt/powersetting.h"
#include "nt/storportpower.h"
#include "os/kernel/MachineImpl.h"
#include "os/storport/StorPort.h"

namespace hbxos {

namespace {
// As many settings as the power manager lets one device subscribe to.
constexpr ULONG kMaxPowerSettings = 32;
}  // namespace

ULONG StorPortAdapter::registerPowerSettings(ULONG count, const GUID* guids) {
    if (count == 0 || count > kMaxPowerSettings || guids == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    powerSettingGuids.assign(guids, guids + count);
    return STOR_STATUS_SUCCESS;
}

bool StorPortAdapter::changePowerSetting(const GUID& setting, std::vector<uint8_t> value) {
    bool registered = false;
    for (const GUID& g : powerSettingGuids) registered = registered || IsEqualGUID(g, setting);
    if (!registered || state_ != State::Started) return false;
    // Only a miniport that claimed the control type hears of settings.
    const size_t type = ScsiPowerSettingNotification;
    if (type >= supportedAdapterControl.size() || !supportedAdapterControl[type]) return false;
    STOR_POWER_SETTING_INFO info{};
    info.PowerSettingGuid = setting;
    info.Value = value.empty() ? nullptr : value.data();
    info.ValueLength = static_cast<ULONG>(value.size());
    adapterControl(ScsiPowerSettingNotification, &info);
    return true;
}

}  // namespace hbxos

ULONG StorPortGetInlineEncryptionInformation(PVOID ext, ULONG busNumber, ULONG slotNumber, PVOID buffer) {
    hbxos::StorPortAdapter* a = hbxos::StorPort::current().adapterOf(ext);
    if (a == nullptr) {
        std::ostringstream s;
        s << "StorPortGetInlineEncryptionInformation for " << ext << ", which no started adapter owns";
        hbxos::machineImpl().fail("storport", s.str());
        return STOR_STATUS_INVALID_PARAMETER;
    }
    a->inlineEncryptionQueries.push_back({busNumber, slotNumber, buffer});
    if (buffer == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    return a->inlineEncryptionAnswer;
}
