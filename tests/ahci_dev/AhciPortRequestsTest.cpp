// The port request layer and the ATA disk over the AHCI HBA and SATA disk
// models, through the real command engine: host SCSI requests routed by the
// port's mode, the write cache tracked across flushes that overlap writes,
// the standby sequence of a power-down finishing in the port DPC, and a disk
// that powered up in standby spun up, or given up after repeated failures.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../ahci_core/AhciEngineFixture.h"
#include "ahci/AhciPortRequests.h"
#include "ahci/AhciPortStateMachine.h"
#include "ahci/AhciRegistry.h"
#include "hw/ahci/AhciHba.h"
#include "nt/scsi.h"
#include "nt/unitcontrol.h"
#include "os/kernel/MachineVerifier.h"
#include "platform/FeatureTable.h"
#include "platform/IoClassifier.h"
#include "remapport/ChildSlot.h"

namespace {

using namespace ahci_test;
using namespace ahcireg;

constexpr uint64_t kModelAbar = 0xFE100000;
constexpr uint64_t kSectors = 8192;

// The cache engine's classifier until the engine exists: it answers the flag
// word the test chose and keeps the statistics of its answers as the engine's
// classifier does (per direction, requests and sectors with no flag in pair
// 0, with flag bit i in pair 1 + i).
class ClassifierDouble final : public IoClassifier {
public:
    ULONG* classify(ULONG* flags, SCSI_REQUEST_BLOCK* srb) override {
        *flags = answer;
        classified.push_back(srb);
        const ULONG direction = (srb->SrbFlags & SRB_FLAGS_DATA_IN) != 0 ? 0 : 1;
        const ULONG64 sectors = (static_cast<ULONG64>(srb->DataTransferLength) + 511) / 512;
        auto count = [&](ULONG pair) {
            ULONG64* at = reinterpret_cast<ULONG64*>(stats + direction * 256 + pair * 16);
            at[0] += 1;
            at[1] += sectors;
        };
        if (answer == 0) count(0);
        for (ULONG bit = 0; bit < 15; ++bit) {
            if ((answer >> bit & 1) != 0) count(1 + bit);
        }
        return flags;
    }
    void unregisterParts() override { ++stops; }
    const UCHAR* statistics() const override { return stats; }
    void clearStatistics() override { std::memset(stats, 0, sizeof stats); }

    ULONG answer = 0;
    int stops = 0;
    std::vector<SCSI_REQUEST_BLOCK*> classified;
    alignas(8) UCHAR stats[kStatisticsBytes]{};
};

// The controller as the layer sees it, with the child-port services played
// over the machine's memory.
class ModelHost final : public AhciPortHost {
public:
    ModelHost(hbxos::Machine& m, ULONG capabilities, PlatformTimerList* timers)
        : machine(m), cap(capabilities), timerListOfPort(timers) {
        registry.setDefaults();
        lock.init();
    }
    const AhciRegistrySettings& settings() const override { return registry; }
    ULONG capabilities() const override { return cap; }
    QueuedSpinLock* startIoLock() override { return &lock; }
    bool dumpInstance() const override { return false; }
    bool connectedStandby() const override { return standby; }
    LONG osLevel() const override { return level; }
    void portPowerTransitionDone(UCHAR port, bool) override { transitionsDone.push_back(port); }
    STOR_SCATTER_GATHER_LIST* scatterGatherList(SCSI_REQUEST_BLOCK* srb) override {
        if (srb->DataBuffer == nullptr || srb->DataTransferLength == 0) return nullptr;
        auto storage = std::make_unique<std::vector<uint8_t>>(16 + 24 * ((srb->DataTransferLength + 4095) / 4096));
        auto* sg = reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(storage->data());
        auto* data = static_cast<uint8_t*>(srb->DataBuffer);
        ULONG at = 0;
        while (at < srb->DataTransferLength) {
            ULONG n = srb->DataTransferLength - at < 4096 ? srb->DataTransferLength - at : 4096;
            sg->List[sg->NumberOfElements].PhysicalAddress.QuadPart =
                static_cast<LONGLONG>(machine.physicalAddress(data + at));
            sg->List[sg->NumberOfElements].Length = n;
            ++sg->NumberOfElements;
            at += n;
        }
        lists.push_back(std::move(storage));
        return sg;
    }
    Wcdl::ACPI* acpi() override { return nullptr; }
    void completeRequest(SCSI_REQUEST_BLOCK* srb) override { heldCompletions.push_back(srb); }
    bool setQueueDepth(UCHAR, ULONG depth) override {
        depths.push_back(depth);
        return true;
    }
    bool onAcPower() const override { return ac; }
    PlatformTimerList* timerList() override { return timerListOfPort; }
    ULONG registerUnitPoFx(STOR_ADDRESS* address, STOR_POFX_DEVICE* description) override {
        registeredTarget = reinterpret_cast<STOR_ADDRESS_BTL8*>(address)->Target;
        const auto* bytes = reinterpret_cast<const uint8_t*>(description);
        registered.assign(bytes, bytes + 24 + 40 + 32);
        return registerStatus;
    }
    ULONG unitIdleTimeMs() const override { return 1234; }
    bool adaptiveIdleOff() const override { return false; }
    // Like a controller without the platform's ACPI access: no task-file work.
    PoolOwner* poolOwner() override { return nullptr; }
    void* workItemExtension() override { return nullptr; }
    void* takeBuffer(STOR_SCATTER_GATHER_LIST** list) override {
        *list = nullptr;
        if (!lendBuffers) return nullptr;
        auto storage = std::make_unique<std::vector<uint8_t>>(16 + 24 * 2);
        auto* sg = reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(storage->data());
        void* buffer = machine.allocateBuffer(4096, 4096);
        sg->NumberOfElements = 1;
        sg->List[0].PhysicalAddress.QuadPart = static_cast<LONGLONG>(machine.physicalAddress(buffer));
        sg->List[0].Length = 4096;
        lists.push_back(std::move(storage));
        ++buffersOut;
        *list = sg;
        return buffer;
    }
    void returnBuffer(void* buffer, STOR_SCATTER_GATHER_LIST*) override {
        machine.freeBuffer(buffer);
        --buffersOut;
    }
    FeatureTable* featureTable() override { return &features; }
    bool writeRegistryDword(const char* name, ULONG value) override {
        registryWrites.emplace_back(name, value);
        return true;
    }
    IoClassifier* buildClassifier() override {
        if (!offerClassifier) return nullptr;
        classifiers.push_back(std::make_unique<ClassifierDouble>());
        return classifiers.back().get();
    }
    void destroyClassifier(IoClassifier*) override { ++classifiersDestroyed; }

    hbxos::Machine& machine;
    ULONG cap;
    PlatformTimerList* timerListOfPort;
    LONG level = 3;
    ULONG registerStatus = 0;
    int registeredTarget = -1;
    std::vector<uint8_t> registered;
    AhciRegistrySettings registry{};
    QueuedSpinLock lock{};
    bool standby = false;
    std::vector<UCHAR> transitionsDone;
    std::vector<SCSI_REQUEST_BLOCK*> heldCompletions;
    std::vector<ULONG> depths;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> lists;
    bool ac = true;
    bool lendBuffers = false;
    int buffersOut = 0;
    FeatureTable features{nullptr};
    std::vector<std::pair<std::string, ULONG>> registryWrites;
    bool offerClassifier = true;
    std::vector<std::unique_ptr<ClassifierDouble>> classifiers;
    int classifiersDestroyed = 0;
};

// One host SCSI request with its own extension, sense and data buffer.
struct ScsiRequest {
    SCSI_REQUEST_BLOCK srb{};
    AhciSrbExtension ext{};
    UCHAR sense[18]{};
    uint8_t* data = nullptr;
};

hbxhw::ahci::AhciConfig oneDisk(hbxhw::ahci::PowerUpInStandby puis, bool internalPort = false, bool apm = true) {
    hbxhw::ahci::AhciConfig c;
    c.portsImplemented = 0x1;
    if (internalPort) c.hotPlugPorts = 0;
    hbxhw::ahci::SataDiskConfig d;
    d.serial = "LAYER0";
    d.sectors = kSectors;
    d.powerUpInStandby = puis;
    // A rotating disk with advanced power management, which the port reconfigures.
    d.apm.supported = apm;
    // Unflushed writes are lost on power failure, always.
    d.storeConfig.powerLoss.dropWeight = 1;
    d.storeConfig.powerLoss.persistWeight = 0;
    d.storeConfig.powerLoss.tearWeight = 0;
    c.disks[0] = d;
    return c;
}

class PortLayerOnModel : public AhciEngineTest {
protected:
    explicit PortLayerOnModel(hbxhw::ahci::PowerUpInStandby puis = hbxhw::ahci::PowerUpInStandby::Off,
                              bool internalPort = false, bool apm = true)
        : PortLayerOnModel(oneDisk(puis, internalPort, apm)) {}
    explicit PortLayerOnModel(const hbxhw::ahci::AhciConfig& config)
        : AhciEngineTest(kCap32SlotsNcq, 0x1, false), model(config) {
        model.mapAbar(kModelAbar);
        abarBase = static_cast<volatile UCHAR*>(hbxos::MmioSpace::instance().map(kModelAbar, model.kAbarSize));
        capValue = static_cast<uint32_t>(hbxos::MmioSpace::instance().read(kModelAbar + CAP, 4));
        host = std::make_unique<ModelHost>(machine, capValue, &timers);
    }
    ~PortLayerOnModel() override {
        layer.reset();
        for (auto& r : scsi) {
            if (r->data != nullptr) machine.freeBuffer(r->data);
        }
        hbxos::MmioSpace::instance().unmap(const_cast<UCHAR*>(abarBase));
    }

    uint32_t reg(uint32_t offset) {
        return static_cast<uint32_t>(hbxos::MmioSpace::instance().read(kModelAbar + kPortBase + offset, 4));
    }

    void startEngine() override {
        port->write(PxCMD, kCmdFre);
        ASSERT_TRUE(machine.runUntil([&] { return (reg(PxCMD) & kCmdFr) != 0; }, 50'000'000));
        ASSERT_TRUE(machine.runUntil([&] { return (reg(PxTFD) & 0x88) == 0; }, 50'000'000));
        port->write(PxCMD, kCmdFre | kCmdSt);
    }

    // What discovery leaves behind: the engine running, the disk's device
    // object built from its IDENTIFY data, the port Ready and in D0.
    void discover() {
        // A child extension that no bus driver owns: completions handed up are
        // dropped, and the tests watch the requests themselves.
        std::memset(childArea, 0, sizeof childArea);
        void* child = childArea + sizeof(ChildExtensionPrefix);
        AhciPortBinding binding{abarBase, capValue, child, &startIoLock, false, false};
        port->initialize(0, binding,
                         AhciPortMemory::carve(static_cast<UCHAR*>(piece), machine.physicalAddress(piece), layout));
        port->bindSteps(&steps);
        layer = std::make_unique<AhciPortRequestLayer>(host.get(), port.get());
        ASSERT_TRUE(port->channelSetup());
        startEngine();
        port->enableInterrupts();
        ASSERT_NE(layer->createDevice(kAtaSignature), nullptr);
        auto words = model.disk(0)->identifyData();
        UCHAR id[512];
        std::memcpy(id, words.data(), sizeof id);
        ASSERT_TRUE(layer->updateDeviceKind(id, sizeof id));
        settleDeviceCommands();
        port->setMode(AhciPortMode::Ready);
        layer->setPortPowerState(AhciPortPowerState::D0);
    }

    // The device's own commands after its IDENTIFY (a hybrid disk's log reads)
    // run to their end on the port's timer.
    void settleDeviceCommands() {
        ASSERT_TRUE(machine.runUntil([&] { return !layer->internalCommandsWatched(); }, 60'000'000));
        ASSERT_FALSE(layer->device()->internalCommandsRunning());
    }

    ScsiRequest* command(std::initializer_list<UCHAR> cdb, ULONG bytes = 0, bool out = false) {
        auto r = std::make_unique<ScsiRequest>();
        r->srb.Length = sizeof(SCSI_REQUEST_BLOCK);
        r->srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        r->srb.CdbLength = static_cast<UCHAR>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), r->srb.Cdb);
        r->srb.SrbExtension = &r->ext;
        r->srb.SenseInfoBuffer = r->sense;
        r->srb.SenseInfoBufferLength = sizeof r->sense;
        r->srb.TimeOutValue = 10;
        if (bytes != 0) {
            r->data = static_cast<uint8_t*>(machine.allocateBuffer(bytes, 4096));
            r->srb.DataBuffer = r->data;
            r->srb.DataTransferLength = bytes;
            r->srb.SrbFlags = out ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        }
        scsi.push_back(std::move(r));
        return scsi.back().get();
    }

    ScsiRequest* write10(uint32_t lba, uint16_t blocks, uint8_t seed) {
        ScsiRequest* r = command({0x2A, 0, static_cast<UCHAR>(lba >> 24), static_cast<UCHAR>(lba >> 16),
                                  static_cast<UCHAR>(lba >> 8), static_cast<UCHAR>(lba), 0,
                                  static_cast<UCHAR>(blocks >> 8), static_cast<UCHAR>(blocks), 0},
                                 blocks * 512u, true);
        for (uint32_t i = 0; i < blocks * 512u; ++i) r->data[i] = static_cast<uint8_t>(seed + i * 7);
        return r;
    }
    ScsiRequest* read10(uint32_t lba, uint16_t blocks) {
        return command({0x28, 0, static_cast<UCHAR>(lba >> 24), static_cast<UCHAR>(lba >> 16),
                        static_cast<UCHAR>(lba >> 8), static_cast<UCHAR>(lba), 0, static_cast<UCHAR>(blocks >> 8),
                        static_cast<UCHAR>(blocks), 0},
                       blocks * 512u);
    }
    ScsiRequest* sync10() { return command({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }

    // Build-I/O, then start-I/O under the start-I/O lock, as the miniport does.
    void submit(ScsiRequest* r) {
        r->srb.SrbStatus = SRB_STATUS_PENDING;
        layer->buildIo(&r->srb);
        if (r->srb.SrbStatus != SRB_STATUS_PENDING) return;
        KLOCK_QUEUE_HANDLE h;
        startIoLock.acquire(&h);
        layer->startIo(&r->srb);
        startIoLock.release(&h);
    }

    // The port DPC, until done() holds; a task-file error on a non-queued
    // command is recovered as the port's state machine does it.
    template <typename F>
    bool pumpUntil(F done) {
        for (int round = 0; round < 2000 && !done(); ++round) {
            machine.runUntil([&] { return (reg(PxIS) & port->interruptMaskValue()) != 0; }, 50'000'000);
            port->serviceInterrupt(true);
            if (steps.recoveries.size() > recovered) recoverNonQueued();
        }
        return done();
    }

    // Restart the engine, fail the command the device refused with the
    // registers it reported (a queued one from the NCQ error log), issue the
    // others again.
    void recoverNonQueued() {
        recovered = steps.recoveries.size();
        const UCHAR* d2h = port->memory().receivedFis + kReceivedFisD2hOffset;
        UCHAR ataStatus = d2h[2];
        UCHAR ataError = d2h[3];
        ULONG failedMask = port->outstandingMask() & ~port->pendingNcqMask();
        const bool queued = port->inNcqMode();
        port->restartPort();
        if (queued) {
            ASSERT_TRUE(port->sendReadLogExt(0x10, 0));
            ULONG status = 0;
            ASSERT_EQ(port->pollInternalCommand(&status), 0);
            const UCHAR* log = port->memory().dataBuffer;
            failedMask = 1u << (log[0] & 0x1F);
            ataStatus = log[2];
            ataError = log[3];
        }
        for (UCHAR slot = 0; slot < AhciPort::kSlotCount; ++slot) {
            if ((failedMask & 1u << slot) == 0) continue;
            SCSI_REQUEST_BLOCK* failed = port->takeSlotRequest(slot);
            if (failed == nullptr) continue;
            failed->SrbStatus = SRB_STATUS_ERROR;
            port->completeSlot(failed, slot, ataStatus, ataError);
            break;
        }
        for (UCHAR slot = 0; slot < AhciPort::kSlotCount; ++slot) {
            SCSI_REQUEST_BLOCK* srb = port->slotRequest(slot);
            if (srb != nullptr) port->startCommand(srb, slot);
        }
        port->setMode(AhciPortMode::Ready);
        port->enableInterrupts();
    }
    bool finished(ScsiRequest* r) const { return r->srb.SrbStatus != SRB_STATUS_PENDING; }

    alignas(16) UCHAR childArea[sizeof(ChildExtensionPrefix) + 64];
    hbxhw::ahci::AhciHba model;
    std::unique_ptr<ModelHost> host;
    std::unique_ptr<AhciPortRequestLayer> layer;
    std::vector<std::unique_ptr<ScsiRequest>> scsi;
    size_t recovered = 0;
};

// ---------------------------------------------------------------- data path

TEST_F(PortLayerOnModel, HostWritesAndReadsThroughTheDeviceMoveTheData) {
    discover();
    ScsiRequest* w = write10(64, 16, 3);
    submit(w);
    ASSERT_TRUE(pumpUntil([&] { return finished(w); }));
    EXPECT_EQ(w->srb.SrbStatus, SRB_STATUS_SUCCESS);
    ScsiRequest* r = read10(64, 16);
    submit(r);
    ASSERT_TRUE(pumpUntil([&] { return finished(r); }));
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(r->data, w->data, 16 * 512), 0);
    // WRITE AND VERIFY is two disk commands on one request: the second is
    // issued from the first one's completion.
    ScsiRequest* wv = command({0x2E, 0, 0, 0, 0x01, 0x00, 0, 0, 4, 0}, 4 * 512, true);
    for (uint32_t i = 0; i < 4 * 512; ++i) wv->data[i] = static_cast<uint8_t>(i * 5 + 9);
    submit(wv);
    ASSERT_TRUE(pumpUntil([&] { return finished(wv); }));
    EXPECT_EQ(wv->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(wv->srb.DataTransferLength, 4u * 512);  // the verify moved nothing of its own
    EXPECT_EQ(wv->ext.flags & AhciSrbTranslationActive, 0u);
    ScsiRequest* back = read10(256, 4);
    submit(back);
    ASSERT_TRUE(pumpUntil([&] { return finished(back); }));
    EXPECT_EQ(std::memcmp(back->data, wv->data, 4 * 512), 0);
    // A read past the end fails with sense.
    ScsiRequest* past = read10(kSectors, 1);
    submit(past);
    ASSERT_TRUE(pumpUntil([&] { return finished(past); }));
    EXPECT_EQ(past->srb.SrbStatus & 0x3F, SRB_STATUS_ERROR);
    EXPECT_EQ(past->srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(past->sense[2] & 0x0F, 0x05);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

TEST_F(PortLayerOnModel, SecurityProtocolInForPasswordSecurityIsAnsweredFromIdentifyData) {
    discover();
    UCHAR* id = layer->device()->identifyData();
    auto setWord = [&](int w, USHORT v) {
        id[2 * w] = static_cast<UCHAR>(v);
        id[2 * w + 1] = static_cast<UCHAR>(v >> 8);
    };
    setWord(48, 0);
    setWord(89, 0x0123);
    setWord(90, 0x0045);
    setWord(92, 0xBEEF);
    setWord(128, 0x0139);
    ScsiRequest* r = command({0xA2, 0xEF, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 32);
    submit(r);
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->srb.DataTransferLength, 16u);
    const UCHAR expected[16] = {0, 0, 0, 0x23, 0, 0x45, 0xBE, 0xEF, 1, 0x39, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(r->data, expected, 16), 0);
    // Too short a buffer takes nothing; the trusted protocols need word 48.
    ScsiRequest* shortOne = command({0xA2, 0xEF, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0}, 4);
    submit(shortOne);
    EXPECT_EQ(shortOne->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(shortOne->srb.DataTransferLength, 0u);
    ScsiRequest* tcg = command({0xA2, 0x01, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0}, 512);
    submit(tcg);
    EXPECT_EQ(tcg->srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
}

TEST_F(PortLayerOnModel, ACommandThePortFailedStaysFailedWhateverTheRegistersSay) {
    discover();
    struct Case {
        UCHAR ataStatus;
        UCHAR ataError;
    } cases[] = {{0x50, 0x00}, {0x51, 0x40}, {0x51, 0x04}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ataStatus);
        ScsiRequest* r = read10(8, 1);
        r->srb.SrbStatus = SRB_STATUS_PENDING;
        layer->device()->startRequest(&r->srb);
        ASSERT_EQ(r->srb.SrbStatus, SRB_STATUS_PENDING);
        r->srb.SrbStatus = SRB_STATUS_ERROR;
        AtaDevice::requestCompletion(port.get(), layer->device(), &r->srb, c.ataStatus, c.ataError);
        EXPECT_EQ(r->srb.SrbStatus & 0x3F, SRB_STATUS_ERROR);
        EXPECT_EQ(r->srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_NE(r->sense[2] & 0x0F, 0);
    }
}

// ---------------------------------------------------------------- write cache

TEST_F(PortLayerOnModel, AWriteQueuedWhileAFlushIsOutstandingIsFlushedByTheNextSynchronizeCache) {
    discover();
    ScsiRequest* a = write10(100, 8, 0x11);
    submit(a);
    ASSERT_TRUE(pumpUntil([&] { return finished(a); }));
    ASSERT_EQ(a->srb.SrbStatus, SRB_STATUS_SUCCESS);
    ASSERT_TRUE(layer->writeCacheDirty());

    ScsiRequest* s1 = sync10();
    submit(s1);
    ASSERT_FALSE(finished(s1)) << "the first flush must reach the drive";
    // B arrives while S1 is outstanding: the engine holds it behind the flush.
    ScsiRequest* b = write10(200, 8, 0x22);
    submit(b);
    ASSERT_FALSE(finished(b));
    ASSERT_TRUE(pumpUntil([&] { return finished(s1) && finished(b); }));
    EXPECT_EQ(s1->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(b->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(layer->writeCacheDirty()) << "B started after S1 was issued";

    ScsiRequest* s2 = sync10();
    submit(s2);
    EXPECT_FALSE(finished(s2)) << "S2 must reach the drive, B is in its cache";
    ASSERT_TRUE(pumpUntil([&] { return finished(s2); }));
    EXPECT_EQ(s2->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(layer->writeCacheDirty());

    model.disk(0)->store().powerLoss();
    std::vector<uint8_t> medium(8 * 512);
    ASSERT_TRUE(model.disk(0)->store().peekMedium(100, 8, medium));
    EXPECT_EQ(std::memcmp(medium.data(), a->data, medium.size()), 0) << "A lost";
    ASSERT_TRUE(model.disk(0)->store().peekMedium(200, 8, medium));
    EXPECT_EQ(std::memcmp(medium.data(), b->data, medium.size()), 0) << "B lost";

    // With nothing written since, a flush completes at once; a read leaves it so.
    ScsiRequest* r = read10(100, 1);
    submit(r);
    ASSERT_TRUE(pumpUntil([&] { return finished(r); }));
    ScsiRequest* s3 = sync10();
    submit(s3);
    EXPECT_EQ(s3->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// ---------------------------------------------------------------- routing by mode

struct RoutingCase {
    const char* name;
    AhciPortMode mode;
    AhciPortPowerState power;
    bool deferred;
    bool withDevice;
    UCHAR opcode;
    UCHAR status;  // SRB status start-I/O leaves (PENDING: queued to the disk)
    size_t enumerations;
};

class PortLayerRouting : public PortLayerOnModel, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(PortLayerRouting, StartIoAnswersOrQueuesByPortModeAndPowerState) {
    const RoutingCase& c = GetParam();
    discover();
    if (!c.withDevice) layer->destroyDevice();
    port->setMode(c.mode);
    port->setDeferredStart(c.deferred);
    layer->setPortPowerState(c.power);
    // A write first, so that a SYNCHRONIZE CACHE has something to flush.
    if (c.opcode == 0x35) {
        AhciPortMode mode = port->mode();
        port->setMode(AhciPortMode::Ready);
        ScsiRequest* w = write10(0, 1, 1);
        submit(w);
        if (c.withDevice) ASSERT_TRUE(pumpUntil([&] { return finished(w); }));
        port->setMode(mode);
    }
    ScsiRequest* r = c.opcode == 0x28 ? read10(10, 1) : sync10();
    submit(r);
    EXPECT_EQ(r->srb.SrbStatus, c.status);
    EXPECT_EQ(steps.enumerations.size(), c.enumerations);
    if (c.status == SRB_STATUS_PENDING) {
        ASSERT_TRUE(pumpUntil([&] { return finished(r); }));
        EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PortLayerRouting,
    ::testing::Values(
        RoutingCase{"ReadyRead", AhciPortMode::Ready, AhciPortPowerState::D0, false, true, 0x28, SRB_STATUS_PENDING, 0},
        RoutingCase{"ReadyNoDevice", AhciPortMode::Ready, AhciPortPowerState::D0, false, false, 0x28,
                    SRB_STATUS_NO_DEVICE, 0},
        RoutingCase{"NoDeviceFound", AhciPortMode::NoDeviceFound, AhciPortPowerState::D0, false, true, 0x28,
                    SRB_STATUS_NO_DEVICE, 0},
        RoutingCase{"DeferredRead", AhciPortMode::NotReady, AhciPortPowerState::Unknown, true, true, 0x28,
                    SRB_STATUS_BUSY, 1},
        RoutingCase{"DeferredSync", AhciPortMode::NotReady, AhciPortPowerState::Unknown, true, true, 0x35,
                    SRB_STATUS_SUCCESS, 0},
        RoutingCase{"PoweredDown", AhciPortMode::Stopped, AhciPortPowerState::D3, false, true, 0x28,
                    SRB_STATUS_NOT_POWERED, 0},
        RoutingCase{"GoingDown", AhciPortMode::Enumerating, AhciPortPowerState::D3Transition, false, true, 0x28,
                    SRB_STATUS_NOT_POWERED, 0},
        RoutingCase{"PausedRead", AhciPortMode::Paused, AhciPortPowerState::D0, false, true, 0x28, SRB_STATUS_BUSY, 0},
        RoutingCase{"PausedSync", AhciPortMode::Paused, AhciPortPowerState::D0, false, true, 0x35,
                    SRB_STATUS_PENDING, 0},
        RoutingCase{"Enumerating", AhciPortMode::Enumerating, AhciPortPowerState::D0, false, true, 0x28,
                    SRB_STATUS_BUSY, 0},
        RoutingCase{"Uninitialized", AhciPortMode::Uninitialized, AhciPortPowerState::Unknown, false, true, 0x28,
                    SRB_STATUS_BUSY, 0}),
    [](const ::testing::TestParamInfo<RoutingCase>& info) { return std::string(info.param.name); });

TEST_F(PortLayerOnModel, BuildIoRefusesOtherLunsAndEmptyCdbs) {
    discover();
    ScsiRequest* lun = read10(0, 1);
    lun->srb.Lun = 1;
    submit(lun);
    EXPECT_EQ(lun->srb.SrbStatus, SRB_STATUS_INVALID_LUN);
    ScsiRequest* empty = read10(0, 1);
    empty->srb.CdbLength = 0;
    submit(empty);
    EXPECT_EQ(empty->srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
}

// ---------------------------------------------------------------- power-down

TEST_F(PortLayerOnModel, PowerDownPutsTheDiskToStandbyAndReportsFromTheDpc) {
    discover();
    ASSERT_EQ(model.disk(0)->powerMode(), hbxhw::ahci::DiskPowerMode::Active);
    {
        KLOCK_QUEUE_HANDLE h;
        startIoLock.acquire(&h);
        layer->powerDown(StorPowerActionShutdown);
        startIoLock.release(&h);
    }
    // Nothing waited inside: the sequence is still running on the disk.
    EXPECT_TRUE(host->transitionsDone.empty());
    EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D3Transition);
    ScsiRequest* r = read10(0, 1);
    submit(r);
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_NOT_POWERED);

    ASSERT_TRUE(pumpUntil([&] { return !host->transitionsDone.empty(); }));
    EXPECT_EQ(host->transitionsDone.size(), 1u);
    EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D3);
    EXPECT_EQ(model.disk(0)->powerMode(), hbxhw::ahci::DiskPowerMode::Standby);
    EXPECT_EQ(reg(PxCMD) & kCmdSt, 0u);
    // A second power-down of a port already down reports at once.
    layer->powerDown(StorPowerActionShutdown);
    EXPECT_EQ(host->transitionsDone.size(), 2u);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

TEST_F(PortLayerOnModel, APowerDownUnderQueuedWritesCompletesEachOnceAndStillPutsTheDiskToStandby) {
    discover();
    std::vector<ScsiRequest*> writes;
    for (int i = 0; i < 24; ++i) {
        writes.push_back(write10(static_cast<uint32_t>(i) * 16, 16, static_cast<uint8_t>(i)));
        submit(writes.back());
    }
    // They are in the disk's hands when the power-down comes.
    {
        KLOCK_QUEUE_HANDLE h;
        startIoLock.acquire(&h);
        layer->powerDown(StorPowerActionSleep);
        startIoLock.release(&h);
    }
    size_t cut = 0;
    for (ScsiRequest* w : writes) {
        EXPECT_TRUE(w->srb.SrbStatus == SRB_STATUS_SUCCESS || w->srb.SrbStatus == SRB_STATUS_NOT_POWERED)
            << int(w->srb.SrbStatus);
        if (w->srb.SrbStatus == SRB_STATUS_NOT_POWERED) ++cut;
    }
    EXPECT_GT(cut, 0u) << "the power-down must meet requests in flight";
    ASSERT_TRUE(pumpUntil([&] { return !host->transitionsDone.empty(); }));
    EXPECT_EQ(host->transitionsDone.size(), 1u);
    EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D3);
    EXPECT_EQ(model.disk(0)->powerMode(), hbxhw::ahci::DiskPowerMode::Standby);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

TEST_F(PortLayerOnModel, AStandbySequenceThatNeverFinishesEndsAfterItsTimeLimit) {
    discover();
    {
        KLOCK_QUEUE_HANDLE h;
        startIoLock.acquire(&h);
        layer->powerDown(StorPowerActionHibernate);
        startIoLock.release(&h);
    }
    // No DPC runs: to the layer the disk never answers.
    machine.runUntil([&] { return !host->transitionsDone.empty(); },
                     static_cast<int64_t>(kDevicePowerDownLimitMs + 2000) * 10'000);
    ASSERT_EQ(host->transitionsDone.size(), 1u);
    EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D3);
    EXPECT_EQ(port->outstandingCount(), 0u);
    EXPECT_FALSE(static_cast<AtaDevice*>(layer->device())->powerDownRunning());
    // A late interrupt finds nothing to continue.
    port->serviceInterrupt(true);
    EXPECT_EQ(host->transitionsDone.size(), 1u);
}

// ---------------------------------------------------------------- unit control

TEST_F(PortLayerOnModel, UnitPowerD3LeavesAStartedDiskPoweredAndPowersAStoppedOneDown) {
    discover();
    STOR_ADDRESS_BTL8 address{};
    address.Type = STOR_ADDRESS_TYPE_BTL8;
    STOR_UNIT_CONTROL_POWER d3{reinterpret_cast<STOR_ADDRESS*>(&address), StorPowerActionSleep, StorPowerDeviceD3};
    EXPECT_EQ(layer->unitControl(ScsiUnitPower, &d3), ScsiUnitControlSuccess);
    EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D0);
    d3.PowerAction = StorPowerActionHibernate;
    EXPECT_EQ(layer->unitControl(ScsiUnitPower, &d3), ScsiUnitControlSuccess);
    EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D3) << "hibernation reports D3";
    EXPECT_EQ(model.disk(0)->powerMode(), hbxhw::ahci::DiskPowerMode::Active);

    layer->setPortPowerState(AhciPortPowerState::D0);
    ScsiRequest* stop = command({0x1B, 0, 0, 0, 0, 0});
    submit(stop);
    ASSERT_TRUE(pumpUntil([&] { return finished(stop); }));
    EXPECT_EQ(layer->startBit(), 0);
    d3.PowerAction = StorPowerActionNone;
    EXPECT_EQ(layer->unitControl(ScsiUnitPower, &d3), ScsiUnitControlSuccess);
    ASSERT_TRUE(pumpUntil([&] { return layer->portPowerState() == AhciPortPowerState::D3; }));
    EXPECT_EQ(port->mode(), AhciPortMode::Paused);
    EXPECT_TRUE(host->transitionsDone.empty()) << "a unit request is acknowledged already";
    EXPECT_EQ(reg(PxCMD) & (kCmdSt | kCmdCr), 0u) << "the engine is down in D3";

    // Back to D0 under the same lock: the discovery must not busy-poll there.
    STOR_UNIT_CONTROL_POWER d0{reinterpret_cast<STOR_ADDRESS*>(&address), StorPowerActionNone, StorPowerDeviceD0};
    const size_t runs = steps.enumerations.size();
    EXPECT_EQ(layer->unitControl(ScsiUnitPower, &d0), ScsiUnitControlSuccess);
    ASSERT_EQ(steps.enumerations.size(), runs + 1);
    EXPECT_FALSE(steps.enumerations.back().first) << "a run started raised goes on its timer";
    EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D0Transition);
}

// A runtime D0 that arrives while the standby sequence of a runtime D3 is still
// on the disk: it is carried out when the power-down ends, and requests meanwhile
// are asked again instead of failing. A D3 after it takes it back.
struct D0DuringD3Case {
    const char* name;
    bool d3Again;  // a second D3 arrives before the first one ends
};

class UnitPowerUpWhileGoingDown : public PortLayerOnModel, public ::testing::WithParamInterface<D0DuringD3Case> {};

TEST_P(UnitPowerUpWhileGoingDown, IsCarriedOutWhenThePowerDownEnds) {
    discover();
    ScsiRequest* stop = command({0x1B, 0, 0, 0, 0, 0});
    submit(stop);
    ASSERT_TRUE(pumpUntil([&] { return finished(stop); }));
    STOR_ADDRESS_BTL8 address{};
    address.Type = STOR_ADDRESS_TYPE_BTL8;
    STOR_UNIT_CONTROL_POWER d3{reinterpret_cast<STOR_ADDRESS*>(&address), StorPowerActionNone, StorPowerDeviceD3};
    STOR_UNIT_CONTROL_POWER d0{reinterpret_cast<STOR_ADDRESS*>(&address), StorPowerActionNone, StorPowerDeviceD0};
    const size_t runs = steps.enumerations.size();
    // All of them arrive before the port DPC runs.
    EXPECT_EQ(layer->unitControl(ScsiUnitPower, &d3), ScsiUnitControlSuccess);
    EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D3Transition);
    EXPECT_EQ(layer->unitControl(ScsiUnitPower, &d0), ScsiUnitControlSuccess) << "the D0 must not be lost";
    if (GetParam().d3Again) EXPECT_EQ(layer->unitControl(ScsiUnitPower, &d3), ScsiUnitControlSuccess);
    ScsiRequest* early = read10(10, 1);
    submit(early);
    EXPECT_EQ(early->srb.SrbStatus, GetParam().d3Again ? SRB_STATUS_NOT_POWERED : SRB_STATUS_BUSY)
        << "a request meeting a remembered D0 is asked again, not failed";

    ASSERT_TRUE(pumpUntil([&] { return layer->portPowerState() != AhciPortPowerState::D3Transition; }));
    EXPECT_EQ(model.disk(0)->powerMode(), hbxhw::ahci::DiskPowerMode::Standby) << "the standby ran to its end";
    EXPECT_TRUE(host->transitionsDone.empty()) << "unit requests are acknowledged already";
    if (GetParam().d3Again) {
        EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D3);
        EXPECT_EQ(steps.enumerations.size(), runs);
        return;
    }
    EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D0Transition);
    ASSERT_EQ(steps.enumerations.size(), runs + 1);
    EXPECT_FALSE(steps.enumerations.back().first) << "the DPC's run goes on its timer";
    // The run's end, as the state machine leaves it: the engine running, the port Ready.
    startEngine();
    port->enableInterrupts();
    port->setMode(AhciPortMode::Ready);
    layer->onModeChanged(port.get(), AhciPortMode::Enumerating, true);
    EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D0);
    ScsiRequest* start = command({0x1B, 0, 0, 0, 1, 0});
    submit(start);
    ASSERT_TRUE(pumpUntil([&] { return finished(start); }));
    EXPECT_EQ(start->srb.SrbStatus, SRB_STATUS_SUCCESS);
    ScsiRequest* later = read10(10, 1);
    submit(later);
    ASSERT_TRUE(pumpUntil([&] { return finished(later); }));
    EXPECT_EQ(later->srb.SrbStatus, SRB_STATUS_SUCCESS) << std::hex << int(later->sense[2]) << " "
                                                        << int(later->sense[12]);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

INSTANTIATE_TEST_SUITE_P(Orders, UnitPowerUpWhileGoingDown,
                         ::testing::Values(D0DuringD3Case{"D0", false}, D0DuringD3Case{"D0ThenD3Again", true}),
                         [](const ::testing::TestParamInfo<D0DuringD3Case>& info) {
                             return std::string(info.param.name);
                         });

// Several D0 requests while the port still goes down: the last one's action is
// carried out, but every adapter power-up among them (the controller waits for
// the port's report) is reported, whether the power-up runs or a later D3 takes
// it back. A unit request after an adapter one must not swallow its report.
struct D0RequestsCase {
    const char* name;
    bool firstFromAdapter;
    bool secondFromAdapter;
    bool d3Again;
    size_t reports;
};
void PrintTo(const D0RequestsCase& c, std::ostream* os) { *os << c.name; }

class SeveralPowerUpsWhileGoingDown : public PortLayerOnModel,
                                      public ::testing::WithParamInterface<D0RequestsCase> {};

TEST_P(SeveralPowerUpsWhileGoingDown, EachAdapterRequestIsReported) {
    const D0RequestsCase& c = GetParam();
    discover();
    ScsiRequest* stop = command({0x1B, 0, 0, 0, 0, 0});
    submit(stop);
    ASSERT_TRUE(pumpUntil([&] { return finished(stop); }));
    STOR_ADDRESS_BTL8 address{};
    address.Type = STOR_ADDRESS_TYPE_BTL8;
    STOR_UNIT_CONTROL_POWER d3{reinterpret_cast<STOR_ADDRESS*>(&address), StorPowerActionNone, StorPowerDeviceD3};
    STOR_UNIT_CONTROL_POWER d0{reinterpret_cast<STOR_ADDRESS*>(&address), StorPowerActionNone, StorPowerDeviceD0};
    const auto powerUp = [&](bool fromAdapter) {
        if (!fromAdapter) {
            EXPECT_EQ(layer->unitControl(ScsiUnitPower, &d0), ScsiUnitControlSuccess);
            return;
        }
        KLOCK_QUEUE_HANDLE h;
        startIoLock.acquire(&h);
        EXPECT_TRUE(layer->powerUp(StorPowerActionNone)) << "the controller waits for the port's report";
        startIoLock.release(&h);
    };
    // All of them arrive before the port DPC runs.
    EXPECT_EQ(layer->unitControl(ScsiUnitPower, &d3), ScsiUnitControlSuccess);
    ASSERT_EQ(layer->portPowerState(), AhciPortPowerState::D3Transition);
    powerUp(c.firstFromAdapter);
    powerUp(c.secondFromAdapter);
    if (c.d3Again) EXPECT_EQ(layer->unitControl(ScsiUnitPower, &d3), ScsiUnitControlSuccess);
    EXPECT_EQ(host->transitionsDone.size(), c.d3Again ? c.reports : 0u) << "a D3 taking them back answers them";

    ASSERT_TRUE(pumpUntil([&] { return layer->portPowerState() != AhciPortPowerState::D3Transition; }));
    if (c.d3Again) {
        EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D3);
        EXPECT_EQ(host->transitionsDone.size(), c.reports);
        return;
    }
    ASSERT_EQ(layer->portPowerState(), AhciPortPowerState::D0Transition);
    EXPECT_TRUE(host->transitionsDone.empty()) << "reported only when the power-up ends";
    // The run's end, as the state machine leaves it.
    startEngine();
    port->enableInterrupts();
    port->setMode(AhciPortMode::Ready);
    layer->onModeChanged(port.get(), AhciPortMode::Enumerating, true);
    EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D0);
    EXPECT_EQ(host->transitionsDone.size(), c.reports);
    // Nothing is reported twice by a later run.
    layer->onModeChanged(port.get(), AhciPortMode::Enumerating, true);
    EXPECT_EQ(host->transitionsDone.size(), c.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SeveralPowerUpsWhileGoingDown,
    ::testing::Values(D0RequestsCase{"AdapterThenUnit", true, false, false, 1},
                      D0RequestsCase{"UnitThenAdapter", false, true, false, 1},
                      D0RequestsCase{"AdapterTwice", true, true, false, 2},
                      D0RequestsCase{"UnitTwice", false, false, false, 0},
                      D0RequestsCase{"AdapterThenUnitThenD3", true, false, true, 1},
                      D0RequestsCase{"AdapterTwiceThenD3", true, true, true, 2}),
    [](const ::testing::TestParamInfo<D0RequestsCase>& info) { return std::string(info.param.name); });

TEST_F(PortLayerOnModel, TheUnitsRuntimePowerDescriptionFollowsTheOsLevelAndD3Permission) {
    discover();
    struct Case {
        LONG level;
        bool d3;
        ULONG version, size, flags, componentVersion;
    } cases[] = {{3, true, 1, 16, 0x00, 1},
                 {3, false, 1, 16, 0x03, 1},
                 {5, true, 3, 24, 0x30, 2},  // a rotating disk idles adaptively
                 {5, false, 3, 24, 0x03, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level * 10 + c.d3);
        host->level = c.level;
        EXPECT_EQ(layer->initializeScsiUnitPoFxPowerInfo(c.d3), ScsiUnitControlSuccess);
        ASSERT_EQ(host->registered.size(), 96u);
        ULONG header[4];
        std::memcpy(header, host->registered.data(), sizeof header);
        EXPECT_EQ(header[0], c.version);
        EXPECT_EQ(header[1], c.size);
        EXPECT_EQ(header[2], 1u);
        EXPECT_EQ(header[3], c.flags);
        ULONG component[3];
        std::memcpy(component, host->registered.data() + c.size, sizeof component);
        EXPECT_EQ(component[0], c.componentVersion);
        EXPECT_EQ(component[2], 1u) << "one F-state";
        if (c.version == 3) {
            ULONG idle;
            std::memcpy(&idle, host->registered.data() + 16, 4);
            EXPECT_EQ(idle, 1234u);
        }
        EXPECT_EQ(host->registeredTarget, 0);
    }
    EXPECT_TRUE(layer->unitPoFxRegistered());
    // Through unit control the platform decides D3 (no ACPI here: not allowed).
    host->registerStatus = 0xC0000001;
    STOR_UNIT_CONTROL_VERSIONED info{};
    EXPECT_EQ(layer->unitControl(ScsiUnitPoFxPowerInfo, &info), ScsiUnitControlUnsuccessful);
    ULONG flags;
    std::memcpy(&flags, host->registered.data() + 12, 4);
    EXPECT_EQ(flags, 0x03u);
    layer->destroyDevice();
    EXPECT_EQ(layer->initializeScsiUnitPoFxPowerInfo(true), ScsiUnitControlUnsuccessful);
}

TEST_F(PortLayerOnModel, RichDescriptionComesFromIdentifyData) {
    discover();
    STOR_RICH_DEVICE_DESCRIPTION d{};
    d.Version = 1;
    d.Size = sizeof d;
    EXPECT_EQ(layer->unitControl(ScsiUnitRichDescription, &d), ScsiUnitControlSuccess);
    EXPECT_STREQ(d.VendorId, "ATA");
    EXPECT_EQ(std::string(d.ModelNumber).rfind("Simulated SATA Disk", 0), 0u) << d.ModelNumber;
    EXPECT_EQ(std::string(d.FirmwareRevision).rfind("1.0", 0), 0u) << d.FirmwareRevision;
    EXPECT_EQ(layer->unitControl(ScsiUnitRichDescription, nullptr), ScsiUnitControlUnsuccessful);
    layer->destroyDevice();
    EXPECT_EQ(layer->unitControl(ScsiUnitRichDescription, &d), ScsiUnitControlUnsuccessful);
    EXPECT_EQ(layer->unitControl(ScsiUnitRemove, nullptr), ScsiUnitControlUnsuccessful);
}

TEST_F(PortLayerOnModel, AResetIsHeldUntilTheRunEndsAndASecondOneIsBusy) {
    discover();
    SCSI_REQUEST_BLOCK reset{};
    reset.Function = SRB_FUNCTION_RESET_DEVICE;
    SCSI_REQUEST_BLOCK second = reset;
    layer->startIo(&reset);
    EXPECT_EQ(reset.SrbStatus, SRB_STATUS_PENDING);
    ASSERT_EQ(steps.enumerations.size(), 1u);
    EXPECT_TRUE(steps.enumerations[0].second) << "from the reset step";
    layer->startIo(&second);
    EXPECT_EQ(second.SrbStatus, SRB_STATUS_BUSY);
    layer->onModeChanged(AhciPortMode::Enumerating);
    EXPECT_EQ(reset.SrbStatus, SRB_STATUS_SUCCESS);
    ASSERT_EQ(host->heldCompletions.size(), 1u);
    EXPECT_EQ(host->heldCompletions[0], &reset);
    port->setMode(AhciPortMode::Enumerating);
    SCSI_REQUEST_BLOCK busy{};
    busy.Function = SRB_FUNCTION_RESET_BUS;
    layer->startIo(&busy);
    EXPECT_EQ(busy.SrbStatus, SRB_STATUS_BUSY);
}

// ---------------------------------------------------------------- APM

TEST_F(PortLayerOnModel, ApmLevelsOutsideTheRangeSendNothingAndASecondReconfigureWaits) {
    discover();
    auto* ata = static_cast<AtaDevice*>(layer->device());
    ata->sendApm(0);
    ata->sendApm(255);
    EXPECT_FALSE(ata->apmInFlight());
    EXPECT_EQ(port->outstandingCount(), 0u);
    EXPECT_TRUE(ata->reconfigureApm(128, true));
    EXPECT_FALSE(ata->reconfigureApm(128, true));
    // The lock is free again on both paths.
    KLOCK_QUEUE_HANDLE h;
    startIoLock.acquire(&h);
    startIoLock.release(&h);
    ASSERT_TRUE(pumpUntil([&] { return !ata->reconfigureInFlight(); }));
    EXPECT_TRUE(ata->reconfigureApm(128, false));
    ASSERT_TRUE(pumpUntil([&] { return !ata->reconfigureInFlight(); }));

    // A power-source change arrives without the lock and takes it; the
    // run-end hook holds it and does not take it again.
    host->registry.apmOnAc[0] = 254;
    layer->reconfigureApm(true);
    EXPECT_TRUE(ata->reconfigureInFlight());
    ASSERT_TRUE(pumpUntil([&] { return !ata->reconfigureInFlight(); }));
    startIoLock.acquire(&h);
    layer->onModeChanged(AhciPortMode::Enumerating);
    startIoLock.release(&h);
    EXPECT_TRUE(ata->reconfigureInFlight());
    ASSERT_TRUE(pumpUntil([&] { return !ata->reconfigureInFlight(); }));
    host->registry.apmOnAc[0] = 0;
    layer->reconfigureApm(true);
    EXPECT_FALSE(ata->reconfigureInFlight()) << "level 0 is no APM level";
}

// ---------------------------------------------------------------- power-up in standby

class PuisOnModel : public PortLayerOnModel {
protected:
    PuisOnModel() : PortLayerOnModel(hbxhw::ahci::PowerUpInStandby::IdentifyIncomplete) {}
};

// The same spin-up with the port's own state machine: the rediscovery must really run
// (a run refused because the port was already marked Enumerating left the disk undiscovered).
TEST_F(PuisOnModel, AfterTheSpinUpThePortsStateMachineRunsDiscoveryAgain) {
    discover();
    auto* puis = static_cast<PuisAtaDevice*>(layer->device());
    ASSERT_EQ(puis->powerUpState(), PuisAtaDevice::PowerUpNeedsSetFeatures);
    AhciPortStateMachine run(&timers, port.get());
    run.bindDevices(layer.get());
    port->bindSteps(&run);
    ScsiRequest* r = read10(0, 1);
    submit(r);
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_BUSY);
    ASSERT_TRUE(pumpUntil([&] { return !puis->spinUpInProgress(); }));
    EXPECT_EQ(puis->spinUpCount(), 1u);
    const bool ended = machine.runUntil([&] { return run.runsEnded() != 0; }, 100'000'000);
    EXPECT_TRUE(ended) << "no discovery ran after the spin-up";
    EXPECT_EQ(port->mode(), AhciPortMode::Ready);
    EXPECT_TRUE(machine.violations().empty()) << ::testing::PrintToString(machine.violations());
    port->bindSteps(&steps);
}

TEST_F(PuisOnModel, AReadSpinsTheDiskUpAndTheDiskIsDiscoveredAgain) {
    discover();
    ASSERT_EQ(layer->device()->deviceKind(), EndDeviceKind::PuisDisk);
    auto* puis = static_cast<PuisAtaDevice*>(layer->device());
    ASSERT_EQ(puis->powerUpState(), PuisAtaDevice::PowerUpNeedsSetFeatures);
    ScsiRequest* sync = sync10();
    submit(sync);
    EXPECT_EQ(sync->srb.SrbStatus, SRB_STATUS_SUCCESS);
    // What may pass a disk still in standby, and what is answered for it.
    struct Gate {
        std::vector<UCHAR> cdb;
        bool answeredAtOnce;  // SUCCESS without the disk
    } gates[] = {{{0x00, 0, 0, 0, 0, 0}, false},
                 {{0x12, 0, 0, 0, 36, 0}, false},
                 {{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, false},
                 {{0x1B, 0, 0, 0, 0, 0}, true},
                 {{0x85, 0x08, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE5, 0}, false}};
    for (const auto& g : gates) {
        SCOPED_TRACE(static_cast<int>(g.cdb[0]));
        ScsiRequest* r = command({0});
        r->srb.CdbLength = static_cast<UCHAR>(g.cdb.size());
        std::copy(g.cdb.begin(), g.cdb.end(), r->srb.Cdb);
        submit(r);
        pumpUntil([&] { return finished(r); });
        EXPECT_NE(r->srb.SrbStatus, SRB_STATUS_BUSY);
        if (g.answeredAtOnce) EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_FALSE(puis->spinUpInProgress());
    }
    EXPECT_TRUE(model.disk(0)->spinUpRequired());

    ScsiRequest* r = read10(0, 1);
    submit(r);
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_BUSY);
    EXPECT_TRUE(puis->spinUpInProgress());
    ScsiRequest* again = read10(0, 1);
    submit(again);
    EXPECT_EQ(again->srb.SrbStatus, SRB_STATUS_BUSY);
    ASSERT_TRUE(pumpUntil([&] { return !puis->spinUpInProgress(); }));
    EXPECT_EQ(puis->powerUpState(), PuisAtaDevice::PowerUpReady);
    EXPECT_EQ(puis->spinUpCount(), 1u);
    EXPECT_FALSE(model.disk(0)->spinUpRequired());
    // The layer asks for one run from the start step; the run itself masks the port and
    // enters Enumerating (checked with the port's own state machine below).
    ASSERT_EQ(steps.enumerations.size(), 1u);
    EXPECT_EQ(steps.enumerations[0], std::make_pair(false, false));
}

TEST_F(PuisOnModel, ASpinUpThatKeepsFailingEndsInNotReadyInsteadOfBusyForEver) {
    discover();
    auto* puis = static_cast<PuisAtaDevice*>(layer->device());
    model.disk(0)->failSpinUps(100);
    for (ULONG attempt = 0; attempt < PuisAtaDevice::kMaxSpinUpAttempts; ++attempt) {
        SCOPED_TRACE(attempt);
        ScsiRequest* r = read10(0, 1);
        submit(r);
        EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_BUSY);
        ASSERT_TRUE(pumpUntil([&] { return !puis->spinUpInProgress(); }));
    }
    EXPECT_TRUE(puis->spinUpGivenUp());
    ScsiRequest* r = read10(0, 1);
    submit(r);
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r->sense[2] & 0x0F, 0x02);
    EXPECT_EQ(r->sense[12], 0x04);
    EXPECT_FALSE(puis->spinUpInProgress());
    EXPECT_TRUE(steps.enumerations.empty());
}

// ---------------------------------------------------------------- link power

// An internal port (no hot plug) whose disk the platform vouches can sleep.
class LinkPowerOnModel : public PortLayerOnModel {
protected:
    // Without APM: connected standby then changes the link's timings and nothing else.
    LinkPowerOnModel() : LinkPowerOnModel(oneDisk(hbxhw::ahci::PowerUpInStandby::Off, true, false)) {}
    explicit LinkPowerOnModel(const hbxhw::ahci::AhciConfig& config) : PortLayerOnModel(config) {
        host->registry.devSlpDeviceOverride[0] = 1;
    }
    static constexpr uint32_t kPxDevSlp = 0x44;
    uint32_t devslp() { return reg(kPxDevSlp); }
    static uint32_t ditoOf(uint32_t v) { return v >> 15 & 0x3FF; }
    // Writes PxDEVSLP with the engine stopped, as the timings require.
    void setDevSlp(uint32_t value) {
        port->writePxCmd(port->read(PxCMD) & ~kCmdSt);
        port->write(kPxDevSlp, value);
        port->write(PxCMD, port->read(PxCMD) | kCmdSt);
    }
    ULONG ipm() { return reg(PxSSTS) >> 8 & 0xF; }
};

// The idle time is (DM + 1) x DITO ms with DITO at most 1023: a request is
// divided by the multiplier and capped, and 1024 or more in DITO's units
// saturates.
TEST_F(LinkPowerOnModel, DevSleepIdleTimesAreDividedByTheMultiplierAndCapped) {
    discover();
    struct Case {
        ULONG ms, dm, dito;
    };
    const Case cases[] = {{20000, 15, 1023}, {20000, 0, 0x3FF}, {1024, 0, 0x3FF}, {1023, 0, 1023},
                          {300, 0, 300},     {300, 2, 100},     {0, 0, 0}};
    for (const Case& c : cases) {
        setDevSlp(c.dm << 25 | 1);
        const ULONG written = layer->linkPower().updateDeviceSleepIdleTimeout(c.ms, false);
        EXPECT_EQ(ditoOf(written), c.dito) << c.ms << " ms with DM " << c.dm;
        EXPECT_EQ(ditoOf(devslp()), c.dito) << c.ms << " ms with DM " << c.dm;
        EXPECT_EQ(devslp() & 1, 1u) << "ADSE kept";
    }
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// A change that meets outstanding commands waits and is written once the port is idle.
TEST_F(LinkPowerOnModel, AnIdleTimeChangeWaitsForOutstandingCommands) {
    discover();
    setDevSlp(1u << 15 | 1);
    ScsiRequest* r = read10(0, 64);
    submit(r);
    ASSERT_EQ(r->srb.SrbStatus, SRB_STATUS_PENDING);
    {
        KLOCK_QUEUE_HANDLE h;
        startIoLock.acquire(&h);
        layer->linkPower().updateDeviceSleepIdleTimeout(500, false);
        startIoLock.release(&h);
    }
    EXPECT_EQ(layer->linkPower().pendingDitoMs(), 500u);
    EXPECT_EQ(ditoOf(devslp()), 1u) << "not while the read is outstanding";
    ASSERT_TRUE(pumpUntil([&] { return finished(r); }));
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ditoOf(devslp()), 500u);
    EXPECT_EQ(layer->linkPower().pendingDitoMs(), 0u);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// DevSleep at discovery: the settings, the drive's own timings (with their
// defaults when it reports none), the firmware's set-up kept, and the short
// idle time of connected standby.
TEST_F(LinkPowerOnModel, DevSleepTimingsComeFromTheSettingsTheDriveAndTheirDefaults) {
    discover();
    struct Case {
        const char* what;
        LONG dito, deto, mdat, biosConfig;
        bool standby;
        uint32_t expectDito, expectDeto, expectMdat;
    };
    const Case cases[] = {
        {"defaults: the drive reports no timings", -1, -1, -1, -1, false, 0x3FF, 20, 10},
        {"the port's settings", 500, 50, 5, -1, false, 500, 50, 5},
        {"connected standby without a short idle time", -1, -1, -1, -1, true, 300, 20, 10},
    };
    for (const Case& c : cases) {
        host->registry.devSlpDito[0] = c.dito;
        host->registry.devSlpDeto[0] = c.deto;
        host->registry.devSlpMdat[0] = c.mdat;
        host->registry.deviceSleepBiosConfig = c.biosConfig;
        host->standby = c.standby;
        setDevSlp(0);
        layer->configureDeviceSleep(port.get());
        const uint32_t v = devslp();
        EXPECT_EQ(v & 1, 1u) << c.what << ": ADSE";
        EXPECT_EQ(ditoOf(v), c.expectDito) << c.what;
        EXPECT_EQ(v >> 2 & 0xFF, c.expectDeto) << c.what;
        EXPECT_EQ(v >> 10 & 0x1F, c.expectMdat) << c.what;
        EXPECT_EQ(port->read(PxCMD) & kCmdSt, kCmdSt) << c.what << ": the engine runs again";
    }
    // The firmware's set-up is kept as it is.
    host->standby = false;
    host->registry.deviceSleepBiosConfig = 1;
    setDevSlp(7u << 15 | 3u << 2 | 1);
    layer->configureDeviceSleep(port.get());
    EXPECT_EQ(devslp() & 0x1FFFFFFD, 7u << 15 | 3u << 2 | 1);
    // DevSleep switched off for the port: ADSE cleared and the state forbidden.
    host->registry.deviceSleepBiosConfig = -1;
    host->registry.devSlp[0] = 0;
    layer->configureDeviceSleep(port.get());
    EXPECT_EQ(devslp() & 1, 0u);
    EXPECT_EQ(reg(PxSCTL) & 0x400, 0x400u);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// Connected standby shortens the idle time and turns aggressive Slumber on;
// leaving it brings both back.
TEST_F(LinkPowerOnModel, ConnectedStandbyShortensTheIdleTimeAndItsExitRestoresIt) {
    discover();
    layer->configureLinkPower(port.get());
    layer->configureDeviceSleep(port.get());
    ASSERT_EQ(ditoOf(devslp()), 0x3FFu);
    const ULONG cmdBefore = port->read(PxCMD) & (1u << 26 | 1u << 27);
    host->standby = true;
    layer->enterConnectedStandby();
    EXPECT_EQ(ditoOf(devslp()), 300u);
    EXPECT_TRUE(layer->linkPower().connectedStandbyDevSleepApplied());
    EXPECT_EQ(port->read(PxCMD) & (1u << 26 | 1u << 27), 1u << 26 | 1u << 27) << "ALPE and ASP";
    host->standby = false;
    layer->exitConnectedStandby();
    EXPECT_EQ(ditoOf(devslp()), 0x3FFu);
    EXPECT_FALSE(layer->linkPower().connectedStandbyDevSleepApplied());
    EXPECT_EQ(port->read(PxCMD) & (1u << 26 | 1u << 27), cmdBefore);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// With host-initiated power management an idle link drops to Partial by
// itself, the slumber idle timer takes it on to Slumber and the DevSleep
// timer to DevSleep; the next command wakes it and carries its data.
TEST_F(LinkPowerOnModel, AnIdleLinkGoesThroughPartialAndSlumberToDevSleepAndACommandWakesIt) {
    host->registry.devSlpDito[0] = 40;
    discover();
    layer->configureLinkPower(port.get());
    layer->configureDeviceSleep(port.get());
    EXPECT_EQ(port->read(PxCMD) & (1u << 26), 1u << 26) << "ALPE";
    EXPECT_EQ(reg(PxSCTL) & 0x700, 0u) << "every state allowed";
    EXPECT_EQ(layer->linkPower().slumberIdleMs(), 75u) << "the SIPM default";
    ScsiRequest* r = read10(0, 8);
    submit(r);
    ASSERT_TRUE(pumpUntil([&] { return finished(r); }));
    ASSERT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
    ASSERT_TRUE(machine.runUntil([&] { return ipm() == 2; }, 10'000'000)) << "Partial after the command";
    ASSERT_TRUE(machine.runUntil([&] { return ipm() == 6; }, 2'000'000)) << "Slumber after the idle time";
    EXPECT_EQ(layer->linkPower().setLinkToSlumber(), 6) << "already slumbering";
    ASSERT_TRUE(machine.runUntil([&] { return ipm() == 8; }, 10'000'000)) << "DevSleep after DITO";
    EXPECT_GE(model.devSleepEntries(0), 1u);
    ScsiRequest* again = read10(8, 8);
    submit(again);
    ASSERT_TRUE(pumpUntil([&] { return finished(again); }));
    EXPECT_EQ(again->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// A link that takes its time to enter DevSleep (2 ms here; the HBA's own
// entry is held off for a millisecond meanwhile) is waited for from a timer:
// the DevSleep timer's DPC must not stall the processor through that time.
class SlowDevSleepOnModel : public LinkPowerOnModel {
protected:
    SlowDevSleepOnModel() : LinkPowerOnModel(slowEntry()) {}
    static hbxhw::ahci::AhciConfig slowEntry() {
        hbxhw::ahci::AhciConfig c = oneDisk(hbxhw::ahci::PowerUpInStandby::Off, true, false);
        c.timing.devSleepEntry = 20'000;
        return c;
    }
};

TEST_F(SlowDevSleepOnModel, TheLinkIsGivenItsTimeByATimerAndTheHbaEntryComesBackAfterIt) {
    discover();
    layer->configureLinkPower(port.get());
    layer->configureDeviceSleep(port.get());
    // As the DevSleep timer's expiry does it: under the start-I/O lock, at DISPATCH_LEVEL.
    auto askForDevSleep = [&](bool thenRecover) {
        KLOCK_QUEUE_HANDLE h;
        startIoLock.acquire(&h);
        layer->linkPower().setLinkToDevSlp();
        if (thenRecover) layer->linkPower().disableDevSlp(true);
        startIoLock.release(&h);
    };
    for (bool recoverMeanwhile : {false, true}) {
        SCOPED_TRACE(recoverMeanwhile ? "recovery turns DevSleep off meanwhile" : "the link enters");
        ScsiRequest* r = read10(0, 8);
        submit(r);
        ASSERT_TRUE(pumpUntil([&] { return finished(r); }));
        ASSERT_TRUE(machine.runUntil([&] { return ipm() == 6; }, 20'000'000)) << "Slumber after the idle time";
        askForDevSleep(recoverMeanwhile);
        ASSERT_TRUE(machine.violations().empty()) << ::testing::PrintToString(machine.violations());
        EXPECT_EQ(layer->linkPower().devSleepEntryPending(), !recoverMeanwhile);
        EXPECT_EQ(devslp() & 1, 0u) << "ADSE held off while the link enters";
        machine.runUntil([] { return false; }, machine.now() + 50'000);
        EXPECT_EQ(ipm(), 8u);
        EXPECT_FALSE(layer->linkPower().devSleepEntryPending());
        // Recovery's word stands: the request still waiting does not give ADSE back.
        EXPECT_EQ(devslp() & 1, recoverMeanwhile ? 0u : 1u);
        if (recoverMeanwhile) layer->linkPower().restoreAfterRecovery();
    }
    EXPECT_GE(model.devSleepEntries(0), 2u);
    EXPECT_TRUE(machine.violations().empty()) << ::testing::PrintToString(machine.violations());
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// An HBA whose engine takes 2 ms to stop: an idle-time change the port's
// completion path makes (at DISPATCH_LEVEL) waits for the engine from a
// timer, holding the requests that come meanwhile in the ring, and the drive
// hears of the new timing in connected standby.
class SlowEngineOnModel : public LinkPowerOnModel {
protected:
    SlowEngineOnModel() : LinkPowerOnModel(slowEngine()) {}
    static hbxhw::ahci::AhciConfig slowEngine() {
        hbxhw::ahci::AhciConfig c = oneDisk(hbxhw::ahci::PowerUpInStandby::Off, true, false);
        c.timing.engineStop = 20'000;
        return c;
    }
};

TEST_F(SlowEngineOnModel, AnIdleTimeChangeWaitsForTheEngineByTimerAndHoldsNewRequestsMeanwhile) {
    discover();
    for (bool standby : {false, true}) {
        SCOPED_TRACE(standby ? "in connected standby" : "outside connected standby");
        host->standby = standby;
        layer->configureDeviceSleep(port.get());
        const ULONG ie = port->read(PxIE);
        ScsiRequest* r = read10(0, 64);
        submit(r);
        ASSERT_EQ(r->srb.SrbStatus, SRB_STATUS_PENDING);
        {
            KLOCK_QUEUE_HANDLE h;
            startIoLock.acquire(&h);
            layer->linkPower().updateDeviceSleepIdleTimeout(500, standby);
            startIoLock.release(&h);
        }
        ASSERT_TRUE(pumpUntil([&] { return finished(r); })) << ::testing::PrintToString(machine.violations());
        EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
        ASSERT_TRUE(layer->linkPower().idleTimeChangeRunning()) << "the engine is still stopping";
        ScsiRequest* during = read10(64, 8);
        submit(during);
        EXPECT_EQ(during->srb.SrbStatus, SRB_STATUS_PENDING);
        EXPECT_EQ(reg(PxCI), 0u) << "held while the engine is stopped";
        {
            // Asked for while the first change runs: kept for when the port is idle again, not lost.
            KLOCK_QUEUE_HANDLE h;
            startIoLock.acquire(&h);
            layer->linkPower().updateDeviceSleepIdleTimeout(700, standby);
            startIoLock.release(&h);
        }
        ASSERT_TRUE(pumpUntil([&] { return finished(during); })) << ::testing::PrintToString(machine.violations());
        EXPECT_EQ(during->srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ditoOf(devslp()), 500u) << "the first change went in before the held request";
        ASSERT_TRUE(machine.runUntil([&] { return !layer->linkPower().idleTimeChangeRunning(); }, 20'000'000));
        EXPECT_EQ(layer->linkPower().pendingDitoMs(), 0u);
        EXPECT_EQ(ditoOf(devslp()), 700u);
        EXPECT_EQ(devslp() & 1, 1u) << "ADSE kept";
        EXPECT_EQ(layer->linkPower().devSleepIdleMs(), 700u);
        EXPECT_EQ(port->read(PxIE), ie) << "interrupts unmasked again";
        EXPECT_EQ(port->read(PxCMD) & kCmdSt, kCmdSt);
    }
    EXPECT_TRUE(machine.violations().empty()) << ::testing::PrintToString(machine.violations());
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// Discovery's DevSleep step in a run started raised (the port DPC's restart
// after a link fault), on an HBA whose engine takes 10 ms to stop: the
// timings go in with the engine stopped, and the engine's stop and restart
// are waited for from the run's timer, not spun or stalled through in one of
// its DPCs: the run is seen back on its timer at that step with the engine
// still stopping. The port ends as a passive run leaves it.
class SlowerEngineOnModel : public LinkPowerOnModel {
protected:
    SlowerEngineOnModel() : LinkPowerOnModel(slowerEngine()) {}
    static hbxhw::ahci::AhciConfig slowerEngine() {
        hbxhw::ahci::AhciConfig c = oneDisk(hbxhw::ahci::PowerUpInStandby::Off, true, false);
        c.timing.engineStop = 100'000;
        return c;
    }
};

TEST_F(SlowerEngineOnModel, DiscoveryRaisedWaitsForTheEngineAroundTheDevSleepTimingsByTimer) {
    discover();
    layer->configureDeviceSleep(port.get());
    const uint32_t passiveResult = devslp();
    ASSERT_EQ(passiveResult & 1, 1u) << "ADSE: the port programs DevSleep";
    setDevSlp(passiveResult & ~((0x3FFu << 15) | 1u));

    AhciPortStateMachine run(&timers, port.get());
    run.bindDevices(layer.get());
    port->bindSteps(&run);
    machine.queueDpc(0, [&] {
        KLOCK_QUEUE_HANDLE h;
        startIoLock.acquire(&h);
        EXPECT_TRUE(run.startEnumeration(false, true));
        startIoLock.release(&h);
    });
    const bool waitedOnTimer = machine.runUntil(
        [&] {
            return run.runsEnded() == 0 && run.currentStep() == StateDiscoveryCompleteConfigurePort &&
                   layer->linkPower().devSlpConfigurationRunning() && (reg(PxCMD) & (kCmdSt | kCmdCr)) == kCmdCr;
        },
        100'000'000);
    EXPECT_TRUE(waitedOnTimer) << "the run went past the engine's stop without giving the processor back";
    // The run's end (and what its end starts) settles within a millisecond.
    const bool ended = machine.runUntil([&] { return run.runsEnded() != 0; }, 100'000'000);
    machine.runUntil([] { return false; }, machine.now() + 10'000);
    EXPECT_TRUE(machine.violations().empty()) << ::testing::PrintToString(machine.violations());
    ASSERT_TRUE(ended);
    EXPECT_EQ(port->mode(), AhciPortMode::Ready);
    EXPECT_FALSE(layer->linkPower().devSlpConfigurationRunning());
    EXPECT_EQ(devslp(), passiveResult) << "the same timings and ADSE as a passive run writes";
    EXPECT_EQ(port->read(PxCMD) & (kCmdSt | kCmdCr), kCmdSt | kCmdCr) << "the engine runs again";
    port->bindSteps(&steps);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// A port whose drive may leave without notice never sleeps its link by software.
TEST_F(PortLayerOnModel, AHotPlugPortForbidsPartialAndSlumberAndNeverAsksForThem) {
    discover();
    layer->configureLinkPower(port.get());
    EXPECT_EQ(reg(PxSCTL) & 0x300, 0x300u);
    EXPECT_EQ(port->read(PxCMD) & (1u << 26), 0u) << "no ALPE";
    EXPECT_EQ(layer->linkPower().setLinkToSlumber(), -1);
    EXPECT_FALSE(layer->linkPower().isDevSlpAllowed());
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

}  // namespace

// ---------------------------------------------------------------- APM by power source

// The power source's level goes to a rotating disk in a Ready port whose APM
// is supported, wanted and on; level 0 takes the disk's own level back only
// where a level was ever asked for.
TEST_F(PortLayerOnModel, ThePowerSourceLevelReachesOnlyARotatingReadyDiskWithApmOn) {
    discover();
    auto* ata = static_cast<AtaDevice*>(layer->device());
    ASSERT_EQ(ata->savedApmLevel(), 0x80u) << "the disk's level at discovery";
    struct Case {
        const char* name;
        bool solidState;
        bool apmOff;
        LONG enableApm;
        AhciPortMode mode;
        bool ac;
        LONG onAc, onDc;
        int sent;  // the level the disk receives, -1 none
    };
    const Case cases[] = {
        {"AC level", false, false, 1, AhciPortMode::Ready, true, 200, 100, 200},
        {"DC level", false, false, 1, AhciPortMode::Ready, false, 200, 100, 100},
        {"level 0 on AC with a DC level takes the saved level back", false, false, 1, AhciPortMode::Ready, true, 0,
         100, 0x80},
        {"level 0 with neither set", false, false, 1, AhciPortMode::Ready, true, 0, 0, -1},
        {"solid-state disk", true, false, 1, AhciPortMode::Ready, true, 200, 100, -1},
        {"port not Ready", false, false, 1, AhciPortMode::NotReady, true, 200, 100, -1},
        {"APM off on the disk", false, true, 1, AhciPortMode::Ready, true, 200, 100, -1},
        {"APM not wanted", false, false, 0, AhciPortMode::Ready, true, 200, 100, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host->registry.enableApm = c.enableApm;
        UCHAR id[512];
        auto words = model.disk(0)->identifyData();
        std::memcpy(id, words.data(), sizeof id);
        if (c.solidState) id[2 * 217] = 1, id[2 * 217 + 1] = 0;
        if (c.apmOff) id[2 * 86] &= static_cast<UCHAR>(~0x08);
        ASSERT_TRUE(layer->updateDeviceKind(id, sizeof id));
        ata = static_cast<AtaDevice*>(layer->device());
        host->ac = c.ac;
        host->registry.apmOnAc[0] = c.onAc;
        host->registry.apmOnDc[0] = c.onDc;
        port->setMode(c.mode);
        const unsigned before = model.disk(0)->apmLevelsSet();
        layer->reconfigureApm(true);
        port->setMode(AhciPortMode::Ready);
        ASSERT_TRUE(pumpUntil([&] { return !ata->reconfigureInFlight(); }));
        if (c.sent < 0) {
            EXPECT_EQ(model.disk(0)->apmLevelsSet(), before);
        } else {
            EXPECT_EQ(model.disk(0)->apmLevelsSet(), before + 1);
            EXPECT_EQ(model.disk(0)->apmLevel(), c.sent);
        }
    }
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// ---------------------------------------------------------------- hybrid disks

hbxhw::ahci::AhciConfig hybridDisk(uint64_t nvmBlocks) {
    hbxhw::ahci::AhciConfig c = oneDisk(hbxhw::ahci::PowerUpInStandby::Off, false, false);
    c.disks[0].hybrid.supported = true;
    c.disks[0].hybrid.nvmBlocks = nvmBlocks;
    return c;
}

constexpr uint64_t kHybridNvm = 16'000'000;

// A hybrid disk behind a platform that allows hinting, with the cache
// engine's classifier played by the double.
class HybridOnModel : public PortLayerOnModel {
protected:
    explicit HybridOnModel(uint64_t nvmBlocks = kHybridNvm) : HybridOnModel(hybridDisk(nvmBlocks)) {}
    explicit HybridOnModel(const hbxhw::ahci::AhciConfig& config) : PortLayerOnModel(config) {
        host->lendBuffers = true;
        host->features.switches[kSwitchHybridHints].present = 1;
        host->features.switches[kSwitchHybridHints].allowed = 1;
        host->features.noFeatureInUse = 1;
    }

    HybridAtaDevice* hybrid() { return layer->hybridDevice(); }
    hbxhw::ahci::SataHybrid* cache() { return model.disk(0)->hybrid(); }

    // What the discovery's feature step sends: every feature the device wants changed.
    void runFeatureStep() {
        EndDevice* d = layer->device();
        for (ULONG i = 0; i < d->featureCount(); ++i) {
            UCHAR subcommand = 0;
            if (!d->feature(i)->pendingSubcommand(&subcommand)) continue;
            ASSERT_TRUE(d->sendSetFeatures(d->feature(i)->countValue, subcommand));
            for (int step = 0; step < 10000 && layer->lookAtInternalCommand() == 0; ++step) machine.advance(1000);
            ASSERT_EQ(layer->lookAtInternalCommand(), HybridDevicePort::InternalCommandDone) << d->feature(i)->name;
        }
    }
    // The discovery's second IDENTIFY.
    void identifyAgain() {
        UCHAR id[512];
        auto words = model.disk(0)->identifyData();
        std::memcpy(id, words.data(), sizeof id);
        ASSERT_TRUE(layer->updateDeviceKind(id, sizeof id));
        settleDeviceCommands();
    }
    void run(ScsiRequest* r) {
        submit(r);
        ASSERT_TRUE(pumpUntil([&] { return finished(r); }));
        ASSERT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
    }

    // A Hybrid Information log: count descriptors, maximum level, behaviour
    // bit, cache size, and the fractions of descriptors 1.. (size, mapping).
    static std::vector<UCHAR> hybridLog(ULONG count, UCHAR maxLevel, bool behaviour, ULONG64 nvm,
                                        std::vector<std::pair<UCHAR, UCHAR>> fractions = {}) {
        std::vector<UCHAR> page(512, 0);
        page[0] = static_cast<UCHAR>(count);
        page[1] = static_cast<UCHAR>(count >> 8);
        page[7] = maxLevel;
        page[10] = behaviour ? 1 : 0;
        for (int b = 0; b < 8; ++b) page[16 + b] = static_cast<UCHAR>(nvm >> (8 * b));
        for (size_t i = 0; i < fractions.size() && 64 + 16 * (i + 2) <= page.size(); ++i) {
            page[64 + 16 * (i + 1) + 1] = fractions[i].first;
            page[64 + 16 * (i + 1) + 2] = fractions[i].second;
        }
        return page;
    }

    int irpStandIn = 0;  // what a host request's originating IRP points at
};

TEST_F(HybridOnModel, DiscoveryResetsTheHintStateOnceAndLearnsTheCacheFromItsLog) {
    discover();
    HybridAtaDevice* d = hybrid();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->deviceKind(), EndDeviceKind::HybridDisk);
    EXPECT_EQ(d->nvmSize(), kHybridNvm);
    EXPECT_EQ(d->freeRoom(), kHybridNvm) << "an empty cache";
    EXPECT_EQ(d->usableMaxPriority(), 15u);
    EXPECT_TRUE(d->hintingDesired());
    EXPECT_TRUE(d->hintResetDone());
    ASSERT_EQ(host->registryWrites.size(), 1u);
    EXPECT_EQ(host->registryWrites[0], std::make_pair(std::string("HybridHintReset"), ULONG{1}));
    EXPECT_FALSE(cache()->enabled()) << "the reset turned the feature off";
    EXPECT_EQ(host->features.switches[kSwitchHybridHints].enabled, 1) << "hinting in use";
    EXPECT_EQ(host->features.noFeatureInUse, 0);
    EXPECT_EQ(host->classifiers.size(), 1u);

    runFeatureStep();
    EXPECT_TRUE(cache()->enabled()) << "the feature step turned it on again";
    identifyAgain();
    EXPECT_EQ(host->registryWrites.size(), 1u) << "once per device object";
    EXPECT_TRUE(cache()->enabled());
    EXPECT_EQ(host->classifiers.size(), 1u) << "the classifier is kept";

    hybrid()->updateQueueDepth();
    EXPECT_EQ(host->depths.back(), 31u) << "one slot less than a plain disk's 32";
    hybrid()->teardown();
    EXPECT_EQ(host->classifiers[0]->stops, 1);
    layer.reset();
    EXPECT_EQ(host->classifiersDestroyed, 1);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

struct HintDecisionCase {
    const char* name;
    uint64_t nvm;
    LONG disabledSetting;
    LONG resetSetting;
    bool platformSwitch;
    bool desired;
    bool resetSent;
};

class HybridDecision : public HybridOnModel, public ::testing::WithParamInterface<HintDecisionCase> {
protected:
    HybridDecision() : HybridOnModel(GetParam().nvm) {
        host->registry.hybridHintDisabled = GetParam().disabledSetting;
        host->registry.hybridHintReset = GetParam().resetSetting;
        host->features.switches[kSwitchHybridHints].present = GetParam().platformSwitch ? 1 : 0;
    }
};

// Hinting is decided at every property update; where it is not wanted the
// feature step turns the disk's feature off.
TEST_P(HybridDecision, HintingNeedsABigEnoughCacheThePlatformAndTheSetting) {
    const HintDecisionCase& c = GetParam();
    discover();
    HybridAtaDevice* d = hybrid();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->hintingDesired(), c.desired);
    EXPECT_EQ(d->hintResetDone(), c.resetSent);
    EXPECT_EQ(host->registryWrites.size(), c.resetSent ? 1u : 0u);
    EXPECT_EQ(host->classifiers.size(), c.desired ? 1u : 0u);
    runFeatureStep();
    EXPECT_EQ(cache()->enabled(), c.desired);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HybridDecision,
    ::testing::Values(HintDecisionCase{"ACacheOf3Point9GB", 7'812'499, 0, -1, true, false, false},
                      HintDecisionCase{"TheSmallestCacheWorthHinting", 7'812'500, 0, -1, true, true, true},
                      HintDecisionCase{"HintsDisabledBySetting", kHybridNvm, 1, -1, true, false, false},
                      HintDecisionCase{"APlatformWithoutHybridHinting", kHybridNvm, 0, -1, false, false, false},
                      HintDecisionCase{"TheResetWasDoneAtAnEarlierStart", kHybridNvm, 0, 1, true, true, false}),
    [](const ::testing::TestParamInfo<HintDecisionCase>& info) { return std::string(info.param.name); });

// The log is the disk's: the descriptor walk stays inside the page whatever
// count it claims, the priority levels inside the command's four bits, and
// the fractions are taken of any cache size without overflow.
TEST_F(HybridOnModel, TheLogGivesTheUsableMaximumAndTheFreeRoom) {
    discover();
    HybridAtaDevice* d = hybrid();
    ASSERT_NE(d, nullptr);
    struct Case {
        const char* name;
        std::vector<UCHAR> log;
        ULONG usable;
        ULONG64 free;
    };
    const ULONG64 all = ~0ull;
    const Case cases[] = {
        {"byte 7 of 4 with the behaviour bit", hybridLog(1, 4, true, 255000), 3, 255000},
        {"byte 7 of 2 with the behaviour bit", hybridLog(1, 2, true, 255000), 1, 255000},
        {"byte 7 of 4 without it", hybridLog(1, 4, false, 255000), 4, 255000},
        {"byte 7 of 0", hybridLog(1, 0, true, 255000), 0, 255000},
        {"a level the command cannot carry", hybridLog(1, 200, false, 255000), 15, 255000},
        {"descriptor 0 is not counted", hybridLog(1, 15, false, 255000, {}), 15, 255000},
        {"the larger fraction of each level", hybridLog(3, 15, false, 255000, {{51, 25}, {10, 100}}), 15,
         255000 - 51000 - 100000},
        {"more taken than the cache holds", hybridLog(3, 15, false, 255000, {{200, 0}, {100, 0}}), 15, 0},
        {"a count beyond the page", hybridLog(600, 15, false, 255000, std::vector<std::pair<UCHAR, UCHAR>>(27, {1, 0})),
         15, 255000 - 27 * 1000},
        {"the largest cache, full", hybridLog(2, 15, false, all, {{255, 255}}), 15, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The page alone: a walk past its end reads beyond the copy.
        std::unique_ptr<UCHAR[]> page(new UCHAR[512]);
        std::memcpy(page.get(), c.log.data(), 512);
        d->parseHybridLog(page.get());
        EXPECT_EQ(d->usableMaxPriority(), c.usable);
        EXPECT_EQ(d->freeRoom(), c.free);
    }
}

// The classifier's flag word decides the priority, first matching rule first.
TEST_F(HybridOnModel, TheClassifierFlagsGivePrioritiesByRule) {
    using namespace IoClassifierFlags;
    discover();
    HybridAtaDevice* d = hybrid();
    ASSERT_NE(d, nullptr);
    struct Case {
        const char* name;
        UCHAR maxLevel;
        ULONG64 nvm;
        UCHAR taken;  // fraction of the cache descriptor 1 holds
        ULONG flags;
        ULONG64 blocks;
        ULONG priority;
    };
    const Case cases[] = {
        {"no information", 15, 1'000'000, 0, NoInformation, 8, 0},
        {"no information, low priority", 15, 1'000'000, 0, NoInformation | LowPriority, 8, 12},
        {"registered range of a named file", 15, 1'000'000, 0, RegisteredRange, 8, 14},
        {"registered range of an unnamed request", 15, 1'000'000, 0, RegisteredRange | NoNamedFile, 8, 0},
        {"boot window", 15, 1'000'000, 0, BootWindow, 8, 15},
        {"boot window of a named process", 15, 1'000'000, 0, BootWindow | NamedProcess, 8, 12},
        {"key match", 15, 1'000'000, 0, KeyMatch, 8, 0},
        {"low priority", 15, 1'000'000, 0, LowPriority, 8, 12},
        {"young process", 15, 1'000'000, 0, YoungProcess, 8, 14},
        {"young named process", 15, 1'000'000, 0, YoungProcess | NamedProcess, 8, 12},
        {"named process", 15, 1'000'000, 0, NamedProcess, 8, 12},
        {"a short named request", 15, 1'000'000, 0, 0, 8, 14},
        {"a short unnamed request", 15, 1'000'000, 0, NoNamedFile, 8, 0},
        {"a stream with room", 15, 1'000'000, 102, LongSequentialStream, 8, 13},
        {"a stream in a full cache", 15, 1'000'000, 230, LongSequentialStream, 8, 0},
        {"a stream that brings the room to a fifth", 15, 1'000'000, 230, LongSequentialStream, 200'000, 13},
        {"a stream on a disk reporting no cache", 15, 0, 0, LongSequentialStream, 8, 0},
        {"a maximum of 1", 1, 1'000'000, 0, RegisteredRange, 8, 1},
        {"a maximum of 0", 0, 1'000'000, 0, RegisteredRange, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> log = hybridLog(2, c.maxLevel, false, c.nvm, {{c.taken, 0}});
        d->parseHybridLog(log.data());
        EXPECT_EQ(d->priorityFromFlags(c.flags, c.blocks), c.priority);
    }
    layer->hybridHints()->enable(30);
    d->startHybridHintTimer();
    std::vector<UCHAR> log = hybridLog(1, 15, false, 1'000'000);
    d->parseHybridLog(log.data());
    EXPECT_EQ(d->priorityFromFlags(NoInformation, 8), 15u) << "inside the connected-standby window";
}

// Reads and writes carry the priority their origin gives them.
TEST_F(HybridOnModel, ReadsAndWritesCarryThePriorityTheirOriginGives) {
    discover();
    runFeatureStep();
    HybridAtaDevice* d = hybrid();
    ASSERT_NE(d, nullptr);
    ClassifierDouble* classifier = host->classifiers.at(0).get();

    run(write10(0, 8, 1));
    EXPECT_EQ(cache()->hintedCommands(13), 1u) << "a request of the driver's own: two below the maximum";

    ScsiRequest* linked = read10(0, 8);
    ScsiRequest* withLink = read10(0, 8);
    withLink->srb.NextSrb = &linked->srb;
    run(withLink);
    EXPECT_EQ(cache()->hintedCommands(14), 1u) << "one that carries a linked request: one below";

    classifier->answer = IoClassifierFlags::BootWindow;
    ScsiRequest* fromHost = read10(16, 8);
    fromHost->srb.OriginalRequest = &irpStandIn;
    run(fromHost);
    EXPECT_EQ(cache()->hintedCommands(15), 1u) << "a host request: as the classifier says";
    ASSERT_EQ(classifier->classified.size(), 1u);
    EXPECT_EQ(classifier->classified[0], &fromHost->srb);

    classifier->answer = IoClassifierFlags::NoNamedFile;
    ScsiRequest* unnamed = write10(24, 8, 2);
    unnamed->srb.OriginalRequest = &irpStandIn;
    const uint64_t unhinted = cache()->unhintedCommands();
    run(unnamed);
    EXPECT_EQ(cache()->unhintedCommands(), unhinted + 1) << "priority 0: no hint";

    host->standby = true;
    run(write10(32, 8, 3));
    EXPECT_EQ(cache()->hintedCommands(15), 2u) << "in connected standby: the maximum";
    host->standby = false;

    EXPECT_EQ(d->blocksSinceLogRefresh(), 5u * 8);
    EXPECT_EQ(cache()->levelBlocks(13), 8u);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// The window that follows a connected-standby change hints everything at the
// maximum and takes starts as done; when it ends the disk is idled before
// its next command.
TEST_F(HybridOnModel, TheHintWindowHintsTheMaximumAndItsEndIdlesTheDiskFirst) {
    discover();
    runFeatureStep();
    HybridAtaDevice* d = hybrid();
    ASSERT_NE(d, nullptr);
    AhciHybridHints* hints = layer->hybridHints();
    d->applyConnectedStandbyApm(true);
    EXPECT_EQ(hints->state(), AhciHybridHints::kModeOff) << "management never turned the window on";
    hints->enable(1);
    d->applyConnectedStandbyApm(true);
    EXPECT_EQ(hints->state(), AhciHybridHints::kModeWindow);

    host->classifiers.at(0)->answer = IoClassifierFlags::NoInformation;
    ScsiRequest* r = read10(0, 8);
    r->srb.OriginalRequest = &irpStandIn;
    run(r);
    EXPECT_EQ(cache()->hintedCommands(15), 1u);
    ScsiRequest* start = command({0x1B, 0, 0, 0, 0x01, 0});
    submit(start);
    EXPECT_EQ(start->srb.SrbStatus, SRB_STATUS_SUCCESS) << "answered at once";

    ASSERT_TRUE(machine.runUntil([&] { return hints->state() == AhciHybridHints::kModeIdle; }, 20'000'000));
    EXPECT_TRUE(hints->idleNeeded());
    const unsigned idles = model.disk(0)->idleImmediates();
    run(read10(8, 8));
    EXPECT_EQ(model.disk(0)->idleImmediates(), idles + 1);
    EXPECT_FALSE(hints->idleNeeded());
    run(read10(16, 8));
    EXPECT_EQ(model.disk(0)->idleImmediates(), idles + 1) << "once per window";
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// A disk that takes 3 ms over every command: the idle at the window's end,
// asked for under the start-I/O lock, is not stalled for. The request that
// comes waits in the ring while a timer watches slot 0, and goes once the
// disk is idle; the one after it goes straight to its slot.
class SlowHybridOnModel : public HybridOnModel {
protected:
    SlowHybridOnModel() : HybridOnModel(slowDisk()) {}
    static hbxhw::ahci::AhciConfig slowDisk() {
        hbxhw::ahci::AhciConfig c = hybridDisk(kHybridNvm);
        c.disks[0].commandTime = 30'000;
        return c;
    }
};

TEST_F(SlowHybridOnModel, TheWindowsIdleIsWatchedByTimerWithTheNextRequestHeldMeanwhile) {
    discover();
    runFeatureStep();
    AhciHybridHints* hints = layer->hybridHints();
    hints->enable(1);
    hybrid()->applyConnectedStandbyApm(true);
    ASSERT_EQ(hints->state(), AhciHybridHints::kModeWindow);
    ASSERT_TRUE(machine.runUntil([&] { return hints->state() == AhciHybridHints::kModeIdle; }, 20'000'000));
    ASSERT_TRUE(hints->idleNeeded());
    const unsigned idles = model.disk(0)->idleImmediates();

    ScsiRequest* r = read10(8, 8);
    submit(r);
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_PENDING);
    EXPECT_TRUE(layer->hybridIdleRunning());
    EXPECT_EQ(port->outstandingMask(), 0u) << "the request waits for the idle in the ring";
    EXPECT_EQ(port->outstandingCount(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return finished(r); })) << ::testing::PrintToString(machine.violations());
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(model.disk(0)->idleImmediates(), idles + 1);
    EXPECT_FALSE(hints->idleNeeded());
    EXPECT_FALSE(layer->hybridIdleRunning());

    ScsiRequest* next = read10(16, 8);
    submit(next);
    EXPECT_NE(port->outstandingMask(), 0u) << "no idle owed: straight to a slot";
    ASSERT_TRUE(pumpUntil([&] { return finished(next); }));
    EXPECT_EQ(next->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(model.disk(0)->idleImmediates(), idles + 1);
    EXPECT_TRUE(machine.violations().empty()) << ::testing::PrintToString(machine.violations());
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// The disk's logs and its hint reset after an IDENTIFY that reaches the
// device outside the port's state machine (raised, as a completion routine
// does, or from a thread): each command is awaited from the port's timer,
// however slow the disk, never stalled for and never left running under the
// next one; a request that comes meanwhile waits in the ring and goes after.
struct LogPaceCase {
    const char* name;
    int64_t commandTime;  // 100 ns units the disk takes for each command
    bool raised;
};

class HybridLogPace : public HybridOnModel, public ::testing::WithParamInterface<LogPaceCase> {
protected:
    HybridLogPace() : HybridOnModel(diskTaking(GetParam().commandTime)) {}
    static hbxhw::ahci::AhciConfig diskTaking(int64_t commandTime) {
        hbxhw::ahci::AhciConfig c = hybridDisk(kHybridNvm);
        c.disks[0].commandTime = commandTime;
        return c;
    }
};

TEST_P(HybridLogPace, TheLogsAreReadToTheEndWithoutStallingAndARequestWaitsForThem) {
    const LogPaceCase& c = GetParam();
    hbxos::verifierSettings(machine).stallBurstLimitMicroseconds = 1000;
    std::memset(childArea, 0, sizeof childArea);
    AhciPortBinding binding{abarBase, capValue, childArea + sizeof(ChildExtensionPrefix), &startIoLock, false, false};
    port->initialize(0, binding,
                     AhciPortMemory::carve(static_cast<UCHAR*>(piece), machine.physicalAddress(piece), layout));
    port->bindSteps(&steps);
    layer = std::make_unique<AhciPortRequestLayer>(host.get(), port.get());
    ASSERT_TRUE(port->channelSetup());
    startEngine();
    port->enableInterrupts();
    ASSERT_NE(layer->createDevice(kAtaSignature), nullptr);
    port->setMode(AhciPortMode::Ready);
    layer->setPortPowerState(AhciPortPowerState::D0);

    bool identified = false;
    auto identify = [&] {
        auto words = model.disk(0)->identifyData();
        UCHAR id[512];
        std::memcpy(id, words.data(), sizeof id);
        KLOCK_QUEUE_HANDLE h;
        if (c.raised) startIoLock.acquire(&h);
        layer->updateDeviceKind(id, sizeof id);
        if (c.raised) startIoLock.release(&h);
        identified = true;
    };
    if (c.raised) {
        machine.queueDpc(0, identify);
    } else {
        machine.startThread(identify, "identify");
    }
    ASSERT_TRUE(machine.runUntil([&] { return identified; }, 10'000'000));
    ASSERT_NE(hybrid(), nullptr);
    ASSERT_TRUE(layer->internalCommandsWatched()) << "the directory read still runs";

    ScsiRequest* r = read10(8, 8);
    submit(r);
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_PENDING);
    EXPECT_EQ(port->outstandingMask(), 0u) << "the request waits in the ring while the disk's own commands run";
    ASSERT_TRUE(pumpUntil([&] { return finished(r); })) << ::testing::PrintToString(machine.violations());
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(layer->internalCommandsWatched());

    HybridAtaDevice* d = hybrid();
    EXPECT_FALSE(d->internalCommandsRunning());
    EXPECT_EQ(d->nvmSize(), kHybridNvm) << "the hybrid log was read to its end";
    EXPECT_EQ(d->usableMaxPriority(), 15u);
    EXPECT_TRUE(d->hintResetDone());
    EXPECT_FALSE(cache()->enabled()) << "the reset reached the disk";
    EXPECT_TRUE(d->hintingDesired());
    EXPECT_EQ(host->classifiers.size(), 1u);
    for (const auto& v : machine.violations()) ADD_FAILURE() << "[" << v.kind << "] " << v.message;
    machine.clearViolations();
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

INSTANTIATE_TEST_SUITE_P(
    Disks, HybridLogPace,
    ::testing::Values(LogPaceCase{"AQuickDiskRaised", 1'000, true}, LogPaceCase{"ADiskOf3MsRaised", 30'000, true},
                      LogPaceCase{"ADiskSlowerThan80MsRaised", 1'000'000, true},
                      LogPaceCase{"ADiskSlowerThan80MsFromAThread", 1'000'000, false}),
    [](const ::testing::TestParamInfo<LogPaceCase>& info) { return std::string(info.param.name); });

// After 5,242,880 hinted blocks the log is read again, 20 ms later, through
// the pass-through path like a host's ATA PASS-THROUGH.
TEST_F(HybridOnModel, EnoughHintedBlocksReadTheLogAgainThroughThePassThroughPath) {
    discover();
    runFeatureStep();
    HybridAtaDevice* d = hybrid();
    ASSERT_NE(d, nullptr);
    // Half the cache is taken since discovery.
    cache()->preload(5, kHybridNvm / 2, 10);
    // All but the last 8 blocks as one request the port hinted.
    ScsiRequest* bulk = command({0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    bulk->srb.DataTransferLength = static_cast<ULONG>((HybridAtaDevice::kRefreshAfterBlocks - 8) * 512);
    d->applyHybridHint(&bulk->srb);
    EXPECT_EQ(d->freeRoom(), kHybridNvm);
    run(write10(0, 8, 4));
    EXPECT_EQ(d->blocksSinceLogRefresh(), 0u);
    ASSERT_TRUE(pumpUntil([&] { return d->freeRoom() != kHybridNvm && !d->refreshRunning(); }));
    EXPECT_EQ(d->freeRoom(), kHybridNvm - kHybridNvm * 127 / 255);
    EXPECT_EQ(host->buffersOut, 0) << "the log's buffer went back";
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

// IDENTIFY data read again while requests hold slots (after a MODE SELECT of
// the caching page) takes the cache's figures as they were: the internal
// slot is also a request slot, and a log read there would overwrite a
// request's command.
TEST_F(HybridOnModel, APropertyUpdateWithRequestsInSlotsLeavesTheSlotsAlone) {
    discover();
    runFeatureStep();
    HybridAtaDevice* d = hybrid();
    ASSERT_NE(d, nullptr);
    cache()->preload(5, kHybridNvm / 2, 10);
    ScsiRequest* w = write10(64, 8, 9);
    submit(w);
    ASSERT_NE(port->outstandingCount(), 0u);
    identifyAgain();
    EXPECT_EQ(d->freeRoom(), kHybridNvm) << "the log was not read";
    ASSERT_TRUE(pumpUntil([&] { return finished(w); }));
    EXPECT_EQ(w->srb.SrbStatus, SRB_STATUS_SUCCESS);
    ScsiRequest* r = read10(64, 8);
    run(r);
    EXPECT_EQ(std::memcmp(r->data, w->data, 8 * 512), 0);
    identifyAgain();
    EXPECT_EQ(d->freeRoom(), kHybridNvm - kHybridNvm * 127 / 255) << "read once the slots are free";
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}
