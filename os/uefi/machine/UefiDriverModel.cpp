/*
 * Publishes a storage driver's protocol interfaces on firmware handles and answers the calls that
 * arrive through them. DriverModel serves the driver handle and AtaPorts the controller; both hand
 * the firmware pointers into their own storage, so constructors install, destructors uninstall,
 * and the object must stay in place between. The name and ATA entry points are static: they check
 * pointers, then reach the object through an owner field kept beside the protocol. An ATA command
 * goes from sPassThru to passThru, which reduces the packet to direction, buffer and byte length,
 * runs it on the AtaCommandTarget and turns the outcome into an EFI status.
 */
#include "UefiDriverModel.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "os/uefi/UefiDevices.h"

namespace efisim {

namespace {

// English in either form: shell tools ask the newer protocol with the older
// protocol's code as often as not, and the names are the same.
bool english(const CHAR8* language)
{
    // The null test must come first because strcmp may not be given null. The match is exact and
    // case-sensitive, so a list such as "en-US;en" is not accepted as a request.
    return language != nullptr &&
           (std::strcmp(language, "eng") == 0 || std::strcmp(language, "en") == 0 || std::strcmp(language, "en-US") == 0);
}

}  // namespace

// When the handle passed in is null, the first successful install creates one and stores it in
// handle_, and the later installs then join that same handle.
DriverModel::DriverModel(UefiFirmware& firmware, EFI_HANDLE handle, std::u16string driverName, uint32_t version)
    : firmware_(firmware), handle_(handle), driverName_(std::move(driverName))
{
    binding_.Version = version;
    binding_.DriverBindingHandle = handle_;
    // Both name protocols share one struct type and the same two functions; they differ in the
    // language string alone. The older form uses three-letter codes, the newer one separates its
    // tags with semicolons. The owner pointer is what lets the static functions find this object
    // again.
    names_ = Names{{sDriverName, sControllerName, "eng"}, this};
    names2_ = Names{{sDriverName, sControllerName, "en-US;en"}, this};
    // The driver was loaded from the platform's flash: its image path is a
    // firmware file, here the bare end of a path.
    imagePath_ = DevicePath().bytes();
    access_ = ConfigAccess{sExtract, sRoute, sCallback};
    // These are raw pointers into this object, so imagePath_ has to be filled before its data() is
    // taken and must not be resized while the protocol is installed.
    const std::pair<const EFI_GUID*, void*> interfaces[] = {
        {&kEfiDriverBindingProtocolGuid, &binding_},
        {&kEfiComponentNameProtocolGuid, &names_.protocol},
        {&kEfiComponentName2ProtocolGuid, &names2_.protocol},
        {&kEfiDriverSupportedEfiVersionProtocolGuid, &supported_},
        {&kEfiDevicePathProtocolGuid, imagePath_.data()},
        {&kEfiHiiConfigAccessProtocolGuid, &access_},
    };
    for (const auto& [guid, interface] : interfaces) {
        if (firmware_.installProtocol(&handle_, *guid, interface) != EFI_SUCCESS) {
            throw std::runtime_error("driver model not installed");
        }
    }
    // Set again because the handle stored before the loop was still null if the firmware had to
    // create one.
    binding_.DriverBindingHandle = handle_;
}

DriverModel::~DriverModel()
{
    // The handle may already have gone from the firmware, in which case there is nothing to
    // uninstall from.
    if (!firmware_.handleExists(handle_)) {
        return;
    }
    // Removed in the reverse of the install order, each with the same interface pointer it was
    // installed with.
    firmware_.uninstallProtocol(handle_, kEfiHiiConfigAccessProtocolGuid, &access_);
    firmware_.uninstallProtocol(handle_, kEfiDevicePathProtocolGuid, imagePath_.data());
    firmware_.uninstallProtocol(handle_, kEfiDriverSupportedEfiVersionProtocolGuid, &supported_);
    firmware_.uninstallProtocol(handle_, kEfiComponentName2ProtocolGuid, &names2_.protocol);
    firmware_.uninstallProtocol(handle_, kEfiComponentNameProtocolGuid, &names_.protocol);
    firmware_.uninstallProtocol(handle_, kEfiDriverBindingProtocolGuid, &binding_);
}

// Naming the same pair again replaces the text, and a pointer sControllerName gave out earlier for
// that pair may then dangle. Other pairs keep their strings, since map nodes do not move.
void DriverModel::nameChild(EFI_HANDLE controller, EFI_HANDLE child, std::u16string name)
{
    children_[{controller, child}] = std::move(name);
}

EFI_STATUS EFIAPI DriverModel::sDriverName(EFI_COMPONENT_NAME2_PROTOCOL* This, const CHAR8* language,
                                           CHAR16** name)
{
    if (This == nullptr || language == nullptr || name == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // The cast holds because protocol is the first member of Names, so both have the same address.
    // The name handed back is the object's own string: the caller must not change or free it, and
    // it lasts as long as the DriverModel.
    DriverModel& self = *reinterpret_cast<Names*>(This)->owner;
    if (!english(language)) {
        return EFI_UNSUPPORTED;
    }
    *name = const_cast<CHAR16*>(self.driverName_.c_str());
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverModel::sControllerName(EFI_COMPONENT_NAME2_PROTOCOL* This, EFI_HANDLE controller,
                                               EFI_HANDLE child, const CHAR8* language, CHAR16** name)
{
    if (This == nullptr || controller == nullptr || language == nullptr || name == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    DriverModel& self = *reinterpret_cast<Names*>(This)->owner;
    if (!english(language)) {
        return EFI_UNSUPPORTED;
    }
    // The lookup needs the exact pair given to nameChild. A null child is a key of its own, so
    // asking for the controller's own name gives EFI_UNSUPPORTED unless a name was stored under
    // {controller, null}.
    auto it = self.children_.find({controller, child});
    if (it == self.children_.end()) {
        return EFI_UNSUPPORTED;
    }
    *name = const_cast<CHAR16*>(it->second.c_str());
    return EFI_SUCCESS;
}

// The driver keeps no configuration of its own in HII storage: no request
// names a storage it has.
EFI_STATUS EFIAPI DriverModel::sExtract(ConfigAccess* This, const CHAR16*, CHAR16** progress, CHAR16** results)
{
    if (This == nullptr || progress == nullptr || results == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *results = nullptr;
    // The request string is not read, so a null request gets this same answer.
    return EFI_NOT_FOUND;
}

// Takes in nothing: progress is set to the start of the configuration string, telling the caller
// that no part of it was processed.
EFI_STATUS EFIAPI DriverModel::sRoute(ConfigAccess* This, const CHAR16* configuration, CHAR16** progress)
{
    if (This == nullptr || configuration == nullptr || progress == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *progress = const_cast<CHAR16*>(configuration);
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DriverModel::sCallback(ConfigAccess* This, UINTN, UINT16, UINT8, VOID*, VOID*)
{
    return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

// ---- ATA ports -----------------------------------------------------------------------

AtaPorts::AtaPorts(UefiFirmware& firmware, EFI_HANDLE controller, std::vector<uint16_t> ports,
                   AtaCommandTarget* target, uint32_t ioAlign)
    : firmware_(firmware), controller_(controller), ports_(std::move(ports)), target_(target)
{
    // A power of two or nothing: 0 and 1 both mean any address will do.
    mode_.IoAlign = ioAlign > 1 && (ioAlign & (ioAlign - 1)) == 0 ? ioAlign : 0;
    // Without a target, mode_ keeps the kPhysical value from its initializer.
    if (target_ != nullptr) {
        mode_.Attributes = kPhysical | kLogical;
    }
    // hasPort and sNextPort search by halves and need ascending order. Duplicates must go too:
    // with {2, 2, 5}, asking for the port after 2 would return 2 again and the walk would not end.
    // {5, 2, 2} becomes {2, 5}.
    std::sort(ports_.begin(), ports_.end());
    ports_.erase(std::unique(ports_.begin(), ports_.end()), ports_.end());
    // of() casts the protocol pointer back to Instance, so ata must stay the first member and
    // owner must be set before the protocol is published.
    protocol_.owner = this;
    protocol_.ata = EFI_ATA_PASS_THRU_PROTOCOL{&mode_,     sPassThru,  sNextPort,    sNextDevice,
                                               sBuildPath, sGetDevice, sResetPort, sResetDevice};
    if (firmware_.installProtocol(&controller_, kEfiAtaPassThruProtocolGuid, &protocol_.ata) != EFI_SUCCESS) {
        throw std::runtime_error("ATA pass-through not installed");
    }
}

AtaPorts::~AtaPorts()
{
    if (firmware_.handleExists(controller_)) {
        firmware_.uninstallProtocol(controller_, kEfiAtaPassThruProtocolGuid, &protocol_.ata);
    }
}

bool AtaPorts::hasPort(uint16_t port) const { return std::binary_search(ports_.begin(), ports_.end(), port); }

EFI_STATUS EFIAPI AtaPorts::sPassThru(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 port, UINT16 multiplierPort,
                                      VOID* packet, EFI_EVENT)
{
    if (This == nullptr || packet == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    AtaPorts& self = of(This);
    // Tested before the port, so with no target even an unknown port gets EFI_UNSUPPORTED.
    if (self.target_ == nullptr) {
        return EFI_UNSUPPORTED;
    }
    // The event is not waited on: every command runs to its end before
    // PassThru returns, which a caller asking for non-blocking I/O must take.
    return self.passThru(port, multiplierPort, *static_cast<EFI_ATA_PASS_THRU_COMMAND_PACKET*>(packet));
}

namespace {

// The first test also keeps an alignment of 0 from reaching the modulo, where it would divide by
// zero.
bool aligned(const void* p, uint32_t align) { return align <= 1 || reinterpret_cast<uintptr_t>(p) % align == 0; }

}  // namespace

// Checks the whole packet before anything is sent. A refused packet leaves the status block
// untouched, and its lengths too, except when the transfer is too large.
EFI_STATUS AtaPorts::passThru(uint16_t port, uint16_t multiplierPort, EFI_ATA_PASS_THRU_COMMAND_PACKET& packet)
{
    if (!hasPort(port) || multiplierPort != kNoMultiplier) {
        return EFI_INVALID_PARAMETER;
    }
    if (packet.Acb == nullptr || packet.Asb == nullptr || !aligned(packet.Asb, mode_.IoAlign)) {
        return EFI_INVALID_PARAMETER;
    }
    using Direction = AtaCommandTarget::Direction;
    Direction direction = Direction::None;
    bool dma = false;
    switch (packet.Protocol) {
    case ataproto::kNonData:
        break;
    case ataproto::kPioDataIn:
        direction = Direction::In;
        break;
    case ataproto::kPioDataOut:
        direction = Direction::Out;
        break;
    case ataproto::kDma:
        // Plain DMA says nothing of the direction: the command's data
        // buffer does. Both at once is no ATA command.
        if (packet.InTransferLength != 0 && packet.OutTransferLength != 0) {
            return EFI_INVALID_PARAMETER;
        }
        // With both lengths zero this falls to In with nothing to move.
        direction = packet.OutTransferLength != 0 ? Direction::Out : Direction::In;
        dma = true;
        break;
    case ataproto::kUdmaDataIn:
        direction = Direction::In;
        dma = true;
        break;
    case ataproto::kUdmaDataOut:
        direction = Direction::Out;
        dma = true;
        break;
    default:
        // Resets, diagnostics, queued commands: not carried one by one here.
        return EFI_UNSUPPORTED;
    }
    // For a command without data both buffer and length are dropped, whatever the packet holds in
    // those fields.
    void* buffer = direction == Direction::In ? packet.InDataBuffer
                   : direction == Direction::Out ? packet.OutDataBuffer
                                                 : nullptr;
    uint32_t length = direction == Direction::In ? packet.InTransferLength
                      : direction == Direction::Out ? packet.OutTransferLength
                                                    : 0;
    // A zero length makes the buffer irrelevant, so null or unaligned pointers pass then.
    if (length != 0 && (buffer == nullptr || !aligned(buffer, mode_.IoAlign))) {
        return EFI_INVALID_PARAMETER;
    }
    if (length % 2 != 0) {
        return EFI_INVALID_PARAMETER;  // ATA data moves in words
    }
    // With a limit of 131072 bytes, a read of 200000 returns EFI_BAD_BUFFER_SIZE with
    // InTransferLength set to 131072, and the caller can split the work. A transfer of exactly the
    // limit is sent.
    if (length > target_->maxTransfer()) {
        // Not sent: the caller learns how much one command can take.
        (direction == Direction::In ? packet.InTransferLength : packet.OutTransferLength) = target_->maxTransfer();
        return EFI_BAD_BUFFER_SIZE;
    }
    *packet.Asb = EFI_ATA_STATUS_BLOCK{};
    // length goes in as the bytes offered and comes back as the bytes moved. The status block was
    // cleared just before, so no registers from an earlier command remain in it.
    const auto outcome =
        target_->execute(port, *packet.Acb, direction, dma, buffer, &length, packet.Timeout, packet.Asb);
    // Written for failures and timeouts as well, so a caller can see a partial transfer. The
    // unused direction is set to 0, and a command without data ends with both at 0.
    packet.InTransferLength = direction == Direction::In ? length : 0;
    packet.OutTransferLength = direction == Direction::Out ? length : 0;
    switch (outcome) {
    case AtaCommandTarget::Outcome::Done:
        return EFI_SUCCESS;
    // Both kinds of failure give the same status; after a device error the registers in Asb tell
    // the reason.
    case AtaCommandTarget::Outcome::DeviceError:
    case AtaCommandTarget::Outcome::Failed:
        return EFI_DEVICE_ERROR;
    case AtaCommandTarget::Outcome::TimedOut:
        return EFI_TIMEOUT;
    }
    return EFI_DEVICE_ERROR;
}

// Ports in ascending order: 0xFFFF starts the walk, the last port ends it.
EFI_STATUS EFIAPI AtaPorts::sNextPort(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16* port)
{
    if (This == nullptr || port == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const AtaPorts& self = of(This);
    if (*port == 0xFFFF) {
        if (self.ports_.empty()) {
            return EFI_NOT_FOUND;
        }
        *port = self.ports_.front();
        return EFI_SUCCESS;
    }
    // The port passed in must be one from the list. With {0, 2, 5}, 2 leads to 5, 5 gives
    // EFI_NOT_FOUND, and 3 is refused because the search lands on 5 instead.
    auto it = std::lower_bound(self.ports_.begin(), self.ports_.end(), *port);
    if (it == self.ports_.end() || *it != *port) {
        return EFI_INVALID_PARAMETER;
    }
    if (++it == self.ports_.end()) {
        return EFI_NOT_FOUND;
    }
    *port = *it;
    return EFI_SUCCESS;
}

// Each device sits on its port directly: its multiplier port is 0xFFFF.
EFI_STATUS EFIAPI AtaPorts::sNextDevice(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 port, UINT16* multiplierPort)
{
    if (This == nullptr || multiplierPort == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    if (!of(This).hasPort(port)) {
        return EFI_INVALID_PARAMETER;
    }
    // A directly attached device answers at multiplier port 0xFFFF, which is
    // also the walk's start value: there is no multiplier port to walk to.
    return *multiplierPort == 0xFFFF ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI AtaPorts::sBuildPath(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 port, UINT16 multiplierPort,
                                       EFI_DEVICE_PATH_PROTOCOL** devicePath)
{
    if (This == nullptr || devicePath == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    AtaPorts& self = of(This);
    if (!self.hasPort(port) || multiplierPort != kNoMultiplier) {
        return EFI_NOT_FOUND;
    }
    DevicePath node;
    node.sata(port, multiplierPort);
    const auto bytes = node.bytes();
    void* buffer = nullptr;
    // The path goes into pool memory because it outlives this call: the caller owns it and
    // releases it with FreePool. On failure devicePath is left as it was.
    if (self.firmware_.bootServices()->AllocatePool(EfiBootServicesData, bytes.size(), &buffer) != EFI_SUCCESS) {
        return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    *devicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(buffer);
    return EFI_SUCCESS;
}

// The reverse of sBuildPath: reads the port numbers out of the first node of the path. The outputs
// are written once every check has passed.
EFI_STATUS EFIAPI AtaPorts::sGetDevice(EFI_ATA_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* devicePath,
                                       UINT16* port, UINT16* multiplierPort)
{
    if (This == nullptr || devicePath == nullptr || port == nullptr || multiplierPort == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const auto* node = reinterpret_cast<const uint8_t*>(devicePath);
    if (node[0] != kDevicePathMessaging || node[1] != kDevicePathMessagingSata) {
        return EFI_UNSUPPORTED;
    }
    // A SATA node is 10 bytes: a 4-byte header, whose last two bytes are this length, then three
    // 16-bit fields. Fields are copied with memcpy because device path nodes need not be aligned.
    uint16_t length = 0;
    std::memcpy(&length, node + 2, 2);
    if (length != 10) {
        return EFI_INVALID_PARAMETER;
    }
    uint16_t hbaPort = 0;
    uint16_t multiplier = 0;
    std::memcpy(&hbaPort, node + 4, 2);
    std::memcpy(&multiplier, node + 6, 2);
    // A well-formed node for a port this controller does not list, or for one behind a multiplier,
    // is reported as not found rather than invalid.
    if (!of(This).hasPort(hbaPort) || multiplier != kNoMultiplier) {
        return EFI_NOT_FOUND;
    }
    *port = hbaPort;
    *multiplierPort = multiplier;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AtaPorts::sResetPort(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 port)
{
    if (This == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    AtaPorts& self = of(This);
    if (self.target_ == nullptr) {
        return EFI_UNSUPPORTED;
    }
    if (!self.hasPort(port)) {
        return EFI_INVALID_PARAMETER;
    }
    // The call returns after the target has tried to find the device again; EFI_DEVICE_ERROR means
    // it did not come back.
    return self.target_->resetPort(port) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// A directly attached device is reset with its port: there is nothing
// between them to reset it alone.
EFI_STATUS EFIAPI AtaPorts::sResetDevice(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 port, UINT16 multiplierPort)
{
    if (This == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    AtaPorts& self = of(This);
    if (self.target_ == nullptr) {
        return EFI_UNSUPPORTED;
    }
    // The multiplier port must be 0xFFFF, as in passThru, since no listed device sits behind a
    // multiplier.
    if (!self.hasPort(port) || multiplierPort != kNoMultiplier) {
        return EFI_INVALID_PARAMETER;
    }
    return self.target_->resetPort(port) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace efisim
