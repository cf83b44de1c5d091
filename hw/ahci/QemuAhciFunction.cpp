/*
 * Puts QEMU's ahci device behind a PCI function. The constructor turns the configuration into QEMU
 * device options and starts the device with its register BAR mapped; from then on accesses to that
 * BAR are forwarded to it. Its INTx line comes back as this function's interrupt, and a host write
 * to an interrupt status register marks the end of a service.
 */
#include "hw/ahci/QemuAhciFunction.h"

#include "hw/jox/JoxTopology.h"

namespace hbxhw::ahci {

namespace {
constexpr uint64_t kAbarBytes = 0x1000;
constexpr uint64_t kIs = 0x08;
constexpr uint64_t kPortBase = 0x100, kPortBytes = 0x80, kPxIs = 0x10;

// Port 1's PxIS is at 0x190, and 0x90 % 0x80 gives 0x10. Without the lower bound the unsigned
// subtraction would wrap, and global offset 0x10 would match too.
bool clearsInterruptStatus(uint64_t offset) {
    if (offset == kIs) return true;
    return offset >= kPortBase && (offset - kPortBase) % kPortBytes == kPxIs;
}
}  // namespace

QemuAhciFunction::QemuAhciFunction(hbxos::Machine& machine, hbxhw::pci::FunctionSpec spec, QemuAhciConfig config)
    : PciFunction(std::move(spec)) {
    hbxhw::qemu::QemuConfig q;
    q.device = "ahci";
    q.deviceOptions = "id=hbxahci";
    q.diskDevice = "ide-hd,bus=hbxahci." + std::to_string(config.port) + ",serial=" + config.serial +
                   ",model=" + config.model;
    q.image = config.image;
    q.imageBytes = config.imageBytes;
    q.slot = kQemuSlot;
    if (config.cdrom) {
        std::string cd = "ide-cd,bus=hbxahci." + std::to_string(config.cdPort) + ",serial=HBXQCD01";
        if (!config.cdImage.empty()) {
            q.extraArgs.push_back("-blockdev");
            q.extraArgs.push_back("{\"driver\":\"raw\",\"node-name\":\"cd0\",\"read-only\":true,\"file\":"
                                  "{\"driver\":\"file\",\"read-only\":true,\"filename\":\"" +
                                  config.cdImage + "\"}}");
            // With no image the drive is still attached, but without a medium.
            cd += ",drive=cd0";
        }
        q.extraArgs.push_back("-device");
        q.extraArgs.push_back(cd);
    }
    qemu_ = std::make_unique<hbxhw::qemu::QemuDevice>(machine, q);
    qemu_->mapBar32(kAbarIndex, kQemuAbar);
    qemu_->enableIntx(kQemuIntxLine, [this](unsigned) { raised(); });
    setBarHandler(this);
}

// Runs before qemu_ is destroyed, so the BAR handler is withdrawn while its target still exists.
QemuAhciFunction::~QemuAhciFunction() { setBarHandler(nullptr); }

std::shared_ptr<QemuAhciFunction> QemuAhciFunction::create(hbxos::Machine& machine,
                                                           const hbxhw::jox::EndpointOptions& options,
                                                           QemuAhciConfig config) {
    return std::make_shared<QemuAhciFunction>(
        machine, hbxhw::jox::endpointSpec(hbxhw::jox::FunctionKind::Ahci, options), std::move(config));
}

void QemuAhciFunction::raised() { raiseInterrupt(0); }

uint64_t QemuAhciFunction::barRead(unsigned bar, uint64_t offset, unsigned bytes) {
    if (bar != kAbarIndex || offset + bytes > kAbarBytes) {
        // All ones in the access width: 4 bytes give 0xFFFFFFFF. Eight bytes are handled apart
        // because a shift by 64 is undefined.
        return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
    }
    return qemu_->mmioRead(offset, bytes);
}

void QemuAhciFunction::barWrite(unsigned bar, uint64_t offset, unsigned bytes, uint64_t value) {
    if (bar != kAbarIndex || offset + bytes > kAbarBytes) return;
    // The write goes first, so QEMU has seen the status clear before serviceDone().
    qemu_->mmioWrite(offset, bytes, value);
    if (clearsInterruptStatus(offset)) {
        // The service ended: our level drops, and QEMU's line, if still up, is sent again.
        if (!msiEnabled() && !msixEnabled()) clearIntx();
        qemu_->serviceDone();
    }
}

}  // namespace hbxhw::ahci
