// The loaded driver image on a machine whose remapping controller carries an
// AHCI function with SATA disks: every layer is the real one, from the class
// layer's SRBs through the volume port, the RAID port layer, the transport,
// the remapping bus driver and the AHCI child down to the HBA and disk models.
// The fixture drives the disks with SRBs of its own (READ/WRITE(10) and (16),
// FUA, SYNCHRONIZE CACHE) at a queue depth it chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hw/ahci/AhciFunction.h"
#include "hw/ahci/QemuAhciFunction.h"
#include "hw/ahci/SataOpticalBay.h"
#include "hw/jox/JoxController.h"
#include "hw/jox/JoxTopology.h"
#include "os/kernel/Machine.h"
#include "os/loader/DriverImage.h"
#include "os/registry/Registry.h"
#include "os/storport/StorPort.h"
#include "sim/AdapterView.h"
#include "sim/PlatformView.h"
#include "sim/SimMachine.h"

namespace ahcistack {

constexpr uint32_t kControllerBus = 0;
constexpr uint32_t kControllerSlot = 0x0E;
constexpr uint16_t kJoxDeviceId = 0x4A0B;  // a remapping controller the driver claims
constexpr int64_t kSecond = 10'000'000;

struct StackConfig {
    unsigned processors = 2;
    uint64_t sectors = 1u << 17;  // 64 MiB per disk
    uint64_t seed = 1;
    unsigned disks = 2;           // on ports 0 .. disks-1
    // QEMU's AHCI controller with one disk on port 0 instead of our HBA model.
    bool qemu = false;
    // The microcode download the model's disks offer (none by default).
    hbxhw::ahci::SataDiskConfig::Microcode microcode;
    // An optical drive on port `disks` (our model's, or QEMU's ide-cd with the image in a
    // file); a zero-power bay around it puts the port inside the machine (no hot plug) and
    // gives the platform the bay's _DSM and button.
    bool optical = false;
    hbxhw::ahci::SataOpticalConfig opticalConfig;
    bool zeroPowerBay = false;
    // The disk on port 0 with a non-volatile cache of this many blocks (0: none).
    uint64_t hybridNvmBlocks = 0;
    // What each command takes the model's disks, in 100 ns units (0: the model's own).
    int64_t commandTime = 0;
};

// A CD image of `blocks` 2048-byte blocks: every block carries its own number and a pattern
// of the seed, and block 16 holds an ISO 9660 primary volume descriptor.
inline std::vector<uint8_t> opticalImage(uint32_t blocks, uint32_t seed) {
    std::vector<uint8_t> image(size_t(blocks) * 2048);
    for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t* p = image.data() + size_t(b) * 2048;
        for (unsigned i = 0; i < 2048; ++i) p[i] = uint8_t(b * 7 + i * 13 + seed);
        std::memcpy(p, &b, 4);
    }
    if (blocks > 16) {
        uint8_t* pvd = image.data() + 16 * 2048;
        std::memset(pvd, 0, 2048);
        const uint8_t head[7] = {1, 'C', 'D', '0', '0', '1', 1};
        std::memcpy(pvd, head, 7);
        std::memset(pvd + 40, ' ', 32);
        std::memcpy(pvd + 40, "HBXSIM", 6);
        for (int i = 0; i < 4; ++i) pvd[80 + i] = pvd[87 - i] = uint8_t(blocks >> (8 * i));
    }
    return image;
}

// One SCSI command of the test's own, in the machine's memory.
struct Command {
    SCSI_REQUEST_BLOCK* srb = nullptr;
    uint8_t* data = nullptr;
    uint32_t bytes = 0;
    uint8_t* sense = nullptr;
    bool done = false;
    UCHAR status = 0;
};

class AhciStack {
public:
    explicit AhciStack(StackConfig config = {}) : config_(config) {
        hbxos::MachineConfig mc;
        mc.seed = config.seed;
        mc.processors = config.processors;
        mc.memoryBytes = 512ull << 20;
        machine_ = std::make_unique<hbxos::Machine>(std::move(mc));
        hbxsim::installDefaultPlatform(kControllerBus, kControllerSlot, 1, false);
        hbxhw::jox::JoxConfig jc;
        jc.deviceId = kJoxDeviceId;
        jc.systemBus = kControllerBus;
        jc.slot = kControllerSlot;
        jox_ = std::make_unique<hbxhw::jox::JoxController>(jc);
        hbxhw::jox::JoxTopologyBuilder b(*jox_);
        hbxhw::ahci::AhciConfig ac;
        ac.portsImplemented = 0x3;
        for (unsigned p = 0; p < config.disks; ++p) {
            hbxhw::ahci::SataDiskConfig d;
            d.serial = "AHCISTACK000000" + std::to_string(p);
            d.model = "Stack SATA " + std::string(1, static_cast<char>('A' + p));
            d.sectors = config.sectors;
            d.storeConfig.seed = config.seed * 31 + p;
            d.microcode = config.microcode;
            // Unflushed writes are always lost when the power goes.
            d.storeConfig.powerLoss.dropWeight = 1;
            d.storeConfig.powerLoss.persistWeight = 0;
            d.storeConfig.powerLoss.tearWeight = 0;
            if (p == 0 && config.hybridNvmBlocks != 0) {
                d.hybrid.supported = true;
                d.hybrid.nvmBlocks = config.hybridNvmBlocks;
            }
            if (config.commandTime != 0) d.commandTime = config.commandTime;
            ac.disks[p] = d;
        }
        if (config.optical && !config.qemu) {
            ac.opticals[config.disks] = config.opticalConfig;
            if (config.zeroPowerBay) ac.hotPlugPorts &= ~(1u << config.disks);
        }
        if (config.qemu) {
            hbxhw::ahci::QemuAhciConfig qc;
            qc.imageBytes = config.sectors * 512;
            qc.serial = "AHCISTACK0000000";
            qc.model = "Stack SATA A";
            if (config.optical) {
                qc.cdrom = true;
                qc.cdPort = config.disks;
                if (config.opticalConfig.mediumPresent) {
                    cdImagePath_ = "/tmp/hbx-ahci-cd-" + std::to_string(::getpid()) + ".iso";
                    std::FILE* f = std::fopen(cdImagePath_.c_str(), "wb");
                    if (f != nullptr) {
                        std::fwrite(config.opticalConfig.medium.data(), 1, config.opticalConfig.medium.size(), f);
                        std::fclose(f);
                    }
                    qc.cdImage = cdImagePath_;
                }
            }
            qemuFunction_ = hbxhw::ahci::QemuAhciFunction::create(*machine_, {}, qc);
            b.place(b.rootBus(), 23, 0, qemuFunction_);
        } else {
            function_ = hbxhw::ahci::AhciFunction::create({}, ac);
            b.place(b.rootBus(), 23, 0, function_);
            if (config.optical && config.zeroPowerBay) {
                bay_ = std::make_unique<hbxhw::ahci::SataOpticalBay>(function_->hba(), config.disks,
                                                                     hbxsim::kControllerAcpiPath);
            }
        }
        jox_->attach();
    }

    ~AhciStack() {
        shutdown();
        if (!cdImagePath_.empty()) std::remove(cdImagePath_.c_str());
    }
    hbxhw::ahci::SataOpticalBay* bay() { return bay_.get(); }
    hbxhw::ahci::SataOptical* optical() { return function_ ? function_->hba().optical(config_.disks) : nullptr; }

    // The units whose INQUIRY names a CD/DVD device, in address order.
    std::vector<hbxos::FoundUnit> opticalUnits() const {
        std::vector<hbxos::FoundUnit> out;
        if (adapter_ == nullptr) return out;
        for (const auto& u : adapter_->units()) {
            if ((u.inquiry.DeviceType & 0x1F) == 5) out.push_back(u);
        }
        return out;
    }

    hbxos::Machine& machine() { return *machine_; }
    hbxhw::ahci::AhciHba& hba() { return function_->hba(); }
    // QEMU's controller, when the stack runs on it.
    hbxhw::ahci::QemuAhciFunction* qemu() { return qemuFunction_.get(); }
    hbxhw::media::BlockStore& store(unsigned port) { return hba().disk(port)->store(); }
    hbxos::StorPortAdapter* adapter() { return adapter_; }

    // Loads the image, runs its entry and starts the adapter; the problem when it fails.
    std::string load() {
        std::string error;
        image_ = hbxos::DriverImage::load(hbxsim::defaultDriverImage(), false, &error);
        if (!image_) return "driver image not loaded: " + error;
        registryPath_ = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hbxvol";
        registryString_.Buffer = registryPath_.data();
        registryString_.Length = static_cast<USHORT>(registryPath_.size() * sizeof(char16_t));
        registryString_.MaximumLength = static_cast<USHORT>(registryString_.Length + sizeof(char16_t));
        driverObject_.Size = sizeof driverObject_;
        NTSTATUS status = STATUS_SUCCESS;
        if (!machine_->runGuarded([&] {
                machine_->callOnKernelStack([&] { status = image_->callEntry(&driverObject_, &registryString_); });
            })) {
            return "the machine stopped in the driver's entry";
        }
        if (status < 0) return "driver entry failed";
        machine_->runUntilIdle(60 * kSecond);
        machine_->runGuarded([&] { hbxsim::startRegisteredAdapter(*machine_, *jox_); });
        for (const auto& a : hbxos::StorPort::current().adapters()) {
            if (a->state() == hbxos::StorPortAdapter::State::Started) adapter_ = a.get();
        }
        if (adapter_ == nullptr) return "no started adapter";
        return problems();
    }

    // What the machine reported wrong so far.
    std::string problems() const {
        std::string all;
        for (const auto& v : machine_->violations()) all += "[" + v.kind + "] " + v.message + "\n";
        if (auto bc = machine_->bugCheck()) all += "bug check " + std::to_string(bc->code) + "\n";
        return all;
    }

    // The units whose INQUIRY names an ATA disk, in address order.
    std::vector<hbxos::FoundUnit> sataUnits() const {
        std::vector<hbxos::FoundUnit> out;
        if (adapter_ == nullptr) return out;
        for (const auto& u : adapter_->units()) {
            if (std::memcmp(u.inquiry.VendorId, "ATA     ", 8) == 0) out.push_back(u);
        }
        return out;
    }

    // ---- SRBs of the test's own
    Command* command(hbxos::UnitAddress unit, const uint8_t* cdb, uint8_t cdbLength, uint32_t bytes, bool out) {
        auto c = std::make_unique<Command>();
        c->srb = static_cast<SCSI_REQUEST_BLOCK*>(machine_->allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        c->sense = static_cast<uint8_t*>(machine_->allocateBuffer(sizeof(SENSE_DATA)));
        SCSI_REQUEST_BLOCK* srb = c->srb;
        srb->Length = sizeof(*srb);
        srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb->PathId = unit.path;
        srb->TargetId = unit.target;
        srb->Lun = unit.lun;
        srb->TimeOutValue = 30;
        srb->CdbLength = cdbLength;
        std::memcpy(srb->Cdb, cdb, cdbLength);
        srb->SenseInfoBuffer = c->sense;
        srb->SenseInfoBufferLength = sizeof(SENSE_DATA);
        if (bytes != 0) {
            c->data = static_cast<uint8_t*>(machine_->allocateBuffer(bytes, 4096));
            c->bytes = bytes;
            srb->DataBuffer = c->data;
            srb->DataTransferLength = bytes;
            srb->SrbFlags = out ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        }
        commands_.push_back(std::move(c));
        return commands_.back().get();
    }

    // An I/O control to a unit: the SRB_IO_CONTROL header with the signature
    // and code, Length = bytes - header, the rest as `fill` leaves it. The SRB
    // status; `out` gets the whole buffer back.
    UCHAR ioctl(hbxos::UnitAddress unit, const char* signature, ULONG code, uint32_t bytes,
                const std::function<void(uint8_t*)>& fill, std::vector<uint8_t>* out, ULONG length = ~0u) {
        const uint8_t noCdb[1] = {0};
        Command* c = command(unit, noCdb, 0, bytes, false);
        c->srb->Function = SRB_FUNCTION_IO_CONTROL;
        c->srb->SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
        std::memset(c->data, 0, bytes);
        auto* header = reinterpret_cast<SRB_IO_CONTROL*>(c->data);
        header->HeaderLength = sizeof(SRB_IO_CONTROL);
        std::memcpy(header->Signature, signature, 8);
        header->ControlCode = code;
        header->Length = length != ~0u ? length : bytes - uint32_t(sizeof(SRB_IO_CONTROL));
        header->Timeout = 10;
        if (fill) fill(c->data);
        submit(c);
        if (!wait([c] { return c->done; })) return UCHAR(0xFF);
        if (out != nullptr) out->assign(c->data, c->data + bytes);
        const UCHAR status = c->status;
        release(c);
        return status;
    }

    void submit(Command* c, std::function<void(Command*)> then = {}) {
        adapter_->submit(c->srb, [c, then](SCSI_REQUEST_BLOCK* srb) {
            c->status = SRB_STATUS(srb->SrbStatus);
            c->done = true;
            if (then) then(c);
        });
    }

    // Frees what a finished command held.
    void release(Command* c) {
        machine_->freeBuffer(c->srb);
        machine_->freeBuffer(c->sense);
        if (c->data != nullptr) machine_->freeBuffer(c->data);
        c->srb = nullptr;
        c->data = nullptr;
        c->sense = nullptr;
    }

    bool wait(const std::function<bool()>& pred, int64_t limit = 120 * kSecond) {
        return machine_->runUntil(pred, limit);
    }

    // Synchronous form on the test thread; the SRB status.
    UCHAR run(hbxos::UnitAddress unit, const uint8_t* cdb, uint8_t cdbLength, void* data, uint32_t bytes, bool out) {
        Command* c = command(unit, cdb, cdbLength, bytes, out);
        if (out && bytes != 0) std::memcpy(c->data, data, bytes);
        submit(c);
        if (!wait([c] { return c->done; })) return 0xFF;
        if (!out && bytes != 0 && data != nullptr) std::memcpy(data, c->data, bytes);
        UCHAR status = c->status;
        release(c);
        return status;
    }

    // The adapters removed and the image unloaded; what went wrong on the way.
    std::string shutdown() {
        if (!machine_) return {};
        std::string p;
        if (image_ && !machine_->stopped()) {
            machine_->runGuarded([&] { machine_->callOnKernelStack([&] { hbxsim::removeAdapters(*machine_); }); });
            machine_->runUntilIdle(60 * kSecond);
        }
        for (auto& c : commands_) {
            if (c->srb != nullptr) release(c.get());
        }
        commands_.clear();
        if (!machine_->stopped()) machine_->checkLeaks();
        p = problems();
        jox_->detach();
        bay_.reset();
        function_.reset();
        qemuFunction_.reset();
        jox_.reset();
        machine_.reset();
        image_.reset();
        return p;
    }

private:
    StackConfig config_;
    std::unique_ptr<hbxos::Machine> machine_;
    std::unique_ptr<hbxhw::jox::JoxController> jox_;
    std::shared_ptr<hbxhw::ahci::AhciFunction> function_;
    std::shared_ptr<hbxhw::ahci::QemuAhciFunction> qemuFunction_;
    std::unique_ptr<hbxhw::ahci::SataOpticalBay> bay_;
    std::string cdImagePath_;
    std::unique_ptr<hbxos::DriverImage> image_;
    std::u16string registryPath_;
    UNICODE_STRING registryString_{};
    DRIVER_OBJECT driverObject_{};
    hbxos::StorPortAdapter* adapter_ = nullptr;
    std::vector<std::unique_ptr<Command>> commands_;
};

// A test that builds its stack in the body; whatever it built is shut down
// at the end, and what the shutdown found fails the test.
template <class Base = ::testing::Test>
class BuiltStackTest : public Base {
protected:
    void TearDown() override {
        if (stack) {
            const std::string problems = stack->shutdown();
            EXPECT_TRUE(problems.empty()) << problems;
        }
    }

    std::unique_ptr<AhciStack> stack;
};

// The port's "ANEnable" setting, for every controller and in both the global
// and the adapter's own parameters: the setting is per controller and port,
// and the controller's number is its child slot on the bus (one of sixteen).
inline void enableAsyncNotification(unsigned port) {
    hbxos::Registry& registry = hbxos::Registry::current();
    for (bool global : {true, false}) {
        for (int controller = 0; controller < 16; ++controller) {
            registry.setDword(registry.adapterParametersKey(global),
                              "Controller" + std::to_string(controller) + "Phy" + std::to_string(port) + "ANEnable", 1);
        }
    }
}

inline void putBe(uint8_t* p, uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// READ or WRITE of (10) or (16) form; fua sets the FUA bit of a write.
inline uint8_t rwCdb(uint8_t* cdb, bool write, bool sixteen, uint64_t lba, uint32_t blocks, bool fua) {
    std::memset(cdb, 0, 16);
    if (sixteen) {
        cdb[0] = write ? 0x8A : 0x88;
        putBe(cdb + 2, lba, 8);
        putBe(cdb + 10, blocks, 4);
    } else {
        cdb[0] = write ? 0x2A : 0x28;
        putBe(cdb + 2, lba, 4);
        putBe(cdb + 7, blocks, 2);
    }
    if (fua) cdb[1] |= 0x08;
    return sixteen ? 16 : 10;
}

}  // namespace ahcistack
