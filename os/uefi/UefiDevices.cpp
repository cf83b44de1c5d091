/*
 * Puts simulated storage devices in front of UEFI code: device path bytes, a block I/O device
 * backed by a BlockMedium, and an NVMe pass-through backed by an NvmeCommandTarget. Constructors
 * fill in a protocol table and install it with the firmware; destructors take it away again if the
 * handle still exists. The firmware is given addresses inside these objects, so an object must
 * stay where it is while it is installed. Calls arrive at static entry points with only the
 * protocol pointer, get back to the object, check the arguments and then forward to the medium or
 * target. Block devices also share one map from handle to object.
 */
#include "UefiDevices.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace efisim {

// ---- Device paths -------------------------------------------------------------------

namespace {

// Appends the value in the host's byte order. Device path fields are little-endian, so this relies
// on a little-endian host, where a 16-bit 0x0102 is stored as 02 01.
void putBytes(std::vector<uint8_t>& out, const void* value, size_t bytes)
{
    const auto* p = static_cast<const uint8_t*>(value);
    out.insert(out.end(), p, p + bytes);
}

}  // namespace

DevicePath DevicePath::pciRoot()
{
    DevicePath path;
    std::vector<uint8_t> data;
    const uint32_t hid = 0x0A0341D0;  // EISA id of PNP0A03
    const uint32_t uid = 0;
    putBytes(data, &hid, 4);
    putBytes(data, &uid, 4);
    path.node(kDevicePathAcpi, kDevicePathAcpiPlain, data);
    return path;
}

// The function number comes before the device number in the node, the reverse of the parameters:
// pci(3, 1) stores 1 and then 3.
DevicePath& DevicePath::pci(uint8_t device, uint8_t function) { return node(kDevicePathHardware, kDevicePathHardwarePci, {function, device}); }

DevicePath& DevicePath::sata(uint16_t hbaPort, uint16_t multiplierPort, uint16_t lun)
{
    std::vector<uint8_t> data;
    putBytes(data, &hbaPort, 2);
    putBytes(data, &multiplierPort, 2);
    putBytes(data, &lun, 2);
    return node(kDevicePathMessaging, kDevicePathMessagingSata, data);
}

// The data is 4 bytes of namespace id and 8 of EUI-64. With the 4-byte header the node is 16 bytes
// long, the length sGetNamespace insists on.
DevicePath& DevicePath::nvmeNamespace(uint32_t namespaceId, uint64_t eui64)
{
    std::vector<uint8_t> data;
    putBytes(data, &namespaceId, 4);
    putBytes(data, &eui64, 8);
    return node(kDevicePathMessaging, kDevicePathMessagingNvmeNamespace, data);
}

// Appends one node: type, subtype, a 16-bit length and the data. The length counts the 4-byte
// header, so a PCI node with 2 data bytes says 6. Data may be at most 65531 bytes for the length
// to fit. Returning the path lets calls be chained from the root outwards.
DevicePath& DevicePath::node(uint8_t type, uint8_t subType, const std::vector<uint8_t>& data)
{
    const uint16_t length = static_cast<uint16_t>(4 + data.size());
    nodes_.push_back(type);
    nodes_.push_back(subType);
    putBytes(nodes_, &length, 2);
    nodes_.insert(nodes_.end(), data.begin(), data.end());
    return *this;
}

std::vector<uint8_t> DevicePath::bytes() const
{
    // The end node goes onto a copy, so nodes_ stays open and further nodes can be added after the
    // bytes were taken.
    std::vector<uint8_t> out = nodes_;
    out.insert(out.end(), {kDevicePathEnd, kDevicePathEndEntire, 4, 0});
    return out;
}

InstalledPath::InstalledPath(UefiFirmware& firmware, EFI_HANDLE handle, const DevicePath& path)
    : firmware_(firmware), handle_(handle), bytes_(path.bytes())
{
    // The firmware gets the address of the bytes held in bytes_, so that vector must not change or
    // be freed before the destructor has uninstalled it.
    if (firmware_.installProtocol(&handle_, kEfiDevicePathProtocolGuid, bytes_.data()) != EFI_SUCCESS) {
        throw std::runtime_error("device path not installed");
    }
}

InstalledPath::~InstalledPath()
{
    if (firmware_.handleExists(handle_)) {
        firmware_.uninstallProtocol(handle_, kEfiDevicePathProtocolGuid, bytes_.data());
    }
}

// ---- Block I/O ----------------------------------------------------------------------

namespace {

// Built on first use, so it doesn't depend on the order in which static objects are set up. The
// pointers don't own their devices; each device enters and removes itself.
std::map<EFI_HANDLE, BlockDevice*>& exported()
{
    static std::map<EFI_HANDLE, BlockDevice*> devices;
    return devices;
}

}  // namespace

BlockDevice::BlockDevice(UefiFirmware& firmware, EFI_HANDLE parent, EFI_HANDLE driver, const DevicePath& path,
                         BlockMedium& medium, std::string name)
    : firmware_(firmware), parent_(parent), driver_(driver), medium_(medium), name_(std::move(name)),
      path_(path.bytes())
{
    media_.MediaId = 0;
    media_.BlockSize = medium_.blockSize();
    // A medium of no blocks (or of no sane block size) is no medium: its
    // last block would otherwise wrap to the largest address there is.
    const bool usable = medium_.blocks() != 0 && media_.BlockSize >= 512 &&
                        (media_.BlockSize & (media_.BlockSize - 1)) == 0;
    // With 1000 blocks of 512 bytes a medium is present and LastBlock is 999. A block size of 520
    // is not a power of two (520 & 519 is 512), so the device is still installed but its transfers
    // answer EFI_NO_MEDIA.
    media_.MediaPresent = usable ? 1 : 0;
    media_.LastBlock = usable ? medium_.blocks() - 1 : 0;
    // Transfers go through the firmware's copy: any buffer address will do.
    media_.IoAlign = 0;
    media_.LogicalBlocksPerPhysicalBlock = 1;
    media_.OptimalTransferLengthGranularity = 1;
    // Set before the table is installed, since its functions can be called as soon as the firmware
    // publishes it.
    protocol_.owner = this;
    protocol_.io.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
    protocol_.io.Media = &media_;
    protocol_.io.Reset = sReset;
    protocol_.io.ReadBlocks = sRead;
    protocol_.io.WriteBlocks = sWrite;
    protocol_.io.FlushBlocks = sFlush;
    // Both protocols go onto the same handle_, passed by address so that the installation can fill
    // it in. A consumer that finds the block I/O can then ask the same handle for its device path.
    if (firmware_.installProtocol(&handle_, kEfiBlockIoProtocolGuid, &protocol_.io) != EFI_SUCCESS ||
        firmware_.installProtocol(&handle_, kEfiDevicePathProtocolGuid, path_.data()) != EFI_SUCCESS) {
        throw std::runtime_error("block device not installed");
    }
    // The driver holds its controller's PCI I/O for the child, as a bus
    // driver that made a child does.
    void* io = nullptr;
    // Must follow the installation, because the child's handle is named as the controller of this
    // open. The interface returned in io isn't used; the call is made for the open record, and the
    // destructor has to close it with the same driver and child handles.
    if (firmware_.bootServices()->OpenProtocol(parent_, &kEfiPciIoProtocolGuid, &io, driver_, handle_,
                                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != EFI_SUCCESS) {
        throw std::runtime_error("the parent has no PCI I/O");
    }
    // Entered last, so onHandle finds a device only after every step of its construction has
    // succeeded.
    exported()[handle_] = this;
}

// Undoes the constructor in reverse: out of the map first, then the hold on the parent, then the
// protocols. The parent may have gone before the child, so its handle is checked before it is
// used.
BlockDevice::~BlockDevice()
{
    exported().erase(handle_);
    if (firmware_.handleExists(parent_)) {
        firmware_.bootServices()->CloseProtocol(parent_, &kEfiPciIoProtocolGuid, driver_, handle_);
    }
    if (firmware_.handleExists(handle_)) {
        firmware_.uninstallProtocol(handle_, kEfiDevicePathProtocolGuid, path_.data());
    }
    // Checked a second time because a handle disappears with its last protocol. If the block I/O
    // had already been removed elsewhere, uninstalling the device path would have ended the
    // handle.
    if (firmware_.handleExists(handle_)) {
        firmware_.uninstallProtocol(handle_, kEfiBlockIoProtocolGuid, &protocol_.io);
    }
}

// Gives null for a handle that no living BlockDevice made. The pointer is borrowed and is valid
// only until that device is destroyed.
BlockDevice* BlockDevice::onHandle(EFI_HANDLE handle)
{
    auto it = exported().find(handle);
    return it == exported().end() ? nullptr : it->second;
}

// Shared by reads and writes. The test for a medium has to come first: it guarantees a block size
// of at least 512, so the divisions below can't divide by zero. A size of zero passes as zero
// blocks, but its address must still lie on the medium.
EFI_STATUS BlockDevice::checkTransfer(UINT32 mediaId, EFI_LBA lba, UINTN size, VOID* buffer) const
{
    if (!media_.MediaPresent) {
        return EFI_NO_MEDIA;
    }
    if (mediaId != media_.MediaId) {
        return EFI_MEDIA_CHANGED;
    }
    if (buffer == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    if (size % media_.BlockSize != 0) {
        return EFI_BAD_BUFFER_SIZE;
    }
    const uint64_t count = size / media_.BlockSize;
    // Compares with the blocks left instead of adding lba and count, which could wrap. With
    // LastBlock 999 and lba 998 two blocks are left, so a count of 2 passes and 3 is refused. The
    // first test keeps the subtraction from going below zero.
    if (lba > media_.LastBlock || count > media_.LastBlock - lba + 1) {
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockDevice::sReset(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN)
{
    return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockDevice::sRead(EFI_BLOCK_IO_PROTOCOL* This, UINT32 mediaId, EFI_LBA lba, UINTN size,
                                     VOID* buffer)
{
    if (This == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    BlockDevice& self = of(This);
    const EFI_STATUS status = self.checkTransfer(mediaId, lba, size, buffer);
    // An empty transfer that passed the checks succeeds without reaching the medium.
    if (status != EFI_SUCCESS || size == 0) {
        return status;
    }
    // The medium counts in blocks, not bytes: 4096 bytes on 512-byte blocks are read as 8.
    return self.medium_.read(lba, size / self.media_.BlockSize, static_cast<uint8_t*>(buffer)) ? EFI_SUCCESS
                                                                                              : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI BlockDevice::sWrite(EFI_BLOCK_IO_PROTOCOL* This, UINT32 mediaId, EFI_LBA lba, UINTN size,
                                      VOID* buffer)
{
    if (This == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    BlockDevice& self = of(This);
    // Tested ahead of the transfer checks, so a write-protected device gives this answer even when
    // the other arguments are wrong.
    if (self.media_.ReadOnly) {
        return EFI_WRITE_PROTECTED;
    }
    const EFI_STATUS status = self.checkTransfer(mediaId, lba, size, buffer);
    if (status != EFI_SUCCESS || size == 0) {
        return status;
    }
    return self.medium_.write(lba, size / self.media_.BlockSize, static_cast<const uint8_t*>(buffer))
               ? EFI_SUCCESS
               : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI BlockDevice::sFlush(EFI_BLOCK_IO_PROTOCOL* This)
{
    if (This == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    return of(This).medium_.flush() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// ---- NVM Express pass-through ---------------------------------------------------------

NvmePassThru::NvmePassThru(UefiFirmware& firmware, EFI_HANDLE controller, NvmeCommandTarget& target,
                           uint32_t ioAlign)
    : firmware_(firmware), handle_(controller), target_(target)
{
    mode_.Attributes = EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL |
                       EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM;
    // Handed to callers through Mode and enforced in sPassThru. Values 0 and 1 both mean that any
    // buffer address will do.
    mode_.IoAlign = ioAlign;
    mode_.NvmeVersion = 0x00010400;
    protocol_.owner = this;
    protocol_.passThru.Mode = &mode_;
    protocol_.passThru.PassThru = sPassThru;
    protocol_.passThru.GetNextNamespace = sGetNextNamespace;
    protocol_.passThru.BuildDevicePath = sBuildDevicePath;
    protocol_.passThru.GetNamespace = sGetNamespace;
    // Installs onto the controller's existing handle, so the pass-through appears beside the
    // controller's other protocols and makes no child handle.
    if (firmware_.installProtocol(&handle_, kEfiNvmExpressPassThruProtocolGuid, &protocol_.passThru) != EFI_SUCCESS) {
        throw std::runtime_error("NVMe pass-through not installed");
    }
}

NvmePassThru::~NvmePassThru()
{
    if (firmware_.handleExists(handle_)) {
        firmware_.uninstallProtocol(handle_, kEfiNvmExpressPassThruProtocolGuid, &protocol_.passThru);
    }
}

// Asks the target anew on each call, so a change in its namespaces takes effect with the next
// command. The list is kept in a local because both iterators must come from the same one.
bool NvmePassThru::hasNamespace(uint32_t namespaceId)
{
    const auto list = target_.namespaces();
    return std::find(list.begin(), list.end(), namespaceId) != list.end();
}

// The event is ignored: the command has finished, or failed to, by the time this returns. Nothing
// reaches the target until the packet, buffer and namespace have all been checked.
EFI_STATUS EFIAPI NvmePassThru::sPassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 namespaceId,
                                          EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* packet, EFI_EVENT)
{
    if (This == nullptr || packet == nullptr || packet->NvmeCmd == nullptr || packet->NvmeCompletion == nullptr ||
        packet->QueueType > kNvmeIoQueue) {
        return EFI_INVALID_PARAMETER;
    }
    NvmePassThru& self = of(This);
    const uint32_t align = self.mode_.IoAlign;
    if (packet->TransferLength != 0 && packet->TransferBuffer == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // With an alignment of 4, a buffer at 0x1002 leaves 2 and is refused. The test for more than 1
    // also keeps a zero alignment out of the modulo. A buffer given with length zero is checked
    // too.
    if (align > 1 && packet->TransferBuffer != nullptr &&
        reinterpret_cast<uintptr_t>(packet->TransferBuffer) % align != 0) {
        return EFI_INVALID_PARAMETER;
    }
    const bool admin = packet->QueueType == kNvmeAdminQueue;
    // Admin commands may name no namespace or every one; an I/O command a
    // namespace the controller has.
    if (!admin && !self.hasNamespace(namespaceId)) {
        return EFI_INVALID_PARAMETER;
    }
    if (admin && namespaceId != 0 && namespaceId != 0xFFFFFFFF && !self.hasNamespace(namespaceId)) {
        return EFI_INVALID_PARAMETER;
    }
    // Works on a copy, so the caller's command stays as it was. The copy's Nsid is overwritten
    // with the parameter, which makes the namespace checked above the one the command names.
    EFI_NVM_EXPRESS_COMMAND command = *packet->NvmeCmd;
    command.Nsid = namespaceId;
    *packet->NvmeCompletion = EFI_NVM_EXPRESS_COMPLETION{};
    // The completion was cleared just before, so no old status can be read from it. False means
    // the command did not complete, reported as a timeout if the caller set one. A completed
    // command is judged by DW3 shifted by 17, which drops the phase bit: 0x00010000 is success,
    // 0x00020000 an error.
    if (!self.target_.execute(admin, namespaceId, command, packet->TransferBuffer, packet->TransferLength,
                              packet->CommandTimeout, packet->NvmeCompletion)) {
        return packet->CommandTimeout != 0 ? EFI_TIMEOUT : EFI_DEVICE_ERROR;
    }
    // The status field (bits 17-31 of dword 3) is zero for success.
    return (packet->NvmeCompletion->DW3 >> 17) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Walks the namespaces in the target's own order. For a list of 1 and 3, 0xFFFFFFFF gives 1, then
// 1 gives 3, and 3 gives EFI_NOT_FOUND. An id not in the list is an invalid parameter, and on
// every failure the caller's value stays unchanged.
EFI_STATUS EFIAPI NvmePassThru::sGetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32* namespaceId)
{
    if (This == nullptr || namespaceId == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const auto list = of(This).target_.namespaces();
    if (*namespaceId == 0xFFFFFFFF) {
        if (list.empty()) {
            return EFI_NOT_FOUND;
        }
        *namespaceId = list.front();
        return EFI_SUCCESS;
    }
    auto it = std::find(list.begin(), list.end(), *namespaceId);
    if (it == list.end()) {
        return EFI_INVALID_PARAMETER;
    }
    if (++it == list.end()) {
        return EFI_NOT_FOUND;
    }
    *namespaceId = *it;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmePassThru::sBuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 namespaceId,
                                                 EFI_DEVICE_PATH_PROTOCOL** devicePath)
{
    if (This == nullptr || devicePath == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    NvmePassThru& self = of(This);
    if (!self.hasNamespace(namespaceId)) {
        return EFI_NOT_FOUND;
    }
    DevicePath node;
    node.nvmeNamespace(namespaceId, self.target_.eui64(namespaceId));
    const auto bytes = node.bytes();
    void* buffer = nullptr;
    // The bytes are copied into boot services pool because the local path is gone on return. The
    // buffer then belongs to the caller, who frees it with FreePool.
    if (self.firmware_.bootServices()->AllocatePool(EfiBootServicesData, bytes.size(), &buffer) != EFI_SUCCESS) {
        return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    *devicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(buffer);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmePassThru::sGetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                              EFI_DEVICE_PATH_PROTOCOL* devicePath, UINT32* namespaceId)
{
    if (This == nullptr || devicePath == nullptr || namespaceId == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // Only the first node is looked at; whatever follows it is ignored.
    const auto* node = reinterpret_cast<const uint8_t*>(devicePath);
    uint16_t length = 0;
    // Copied instead of read through a wider pointer, since device path nodes need not be aligned.
    // The length sits at offset 2 and the namespace id at offset 4.
    std::memcpy(&length, node + 2, 2);
    if (node[0] != kDevicePathMessaging || node[1] != kDevicePathMessagingNvmeNamespace) {
        return EFI_UNSUPPORTED;
    }
    if (length != 16) {
        return EFI_INVALID_PARAMETER;
    }
    // The namespace is found by its id alone; the EUI-64 behind it in the node is not compared.
    uint32_t id = 0;
    std::memcpy(&id, node + 4, 4);
    if (!of(This).hasNamespace(id)) {
        return EFI_NOT_FOUND;
    }
    *namespaceId = id;
    return EFI_SUCCESS;
}

}  // namespace efisim
