// The crash-dump hand-off: the normal instance prepares the block and answers
// the dump port; a second copy of the image starts without a driver object,
// takes the block over, allocates from its half of the preserved arena and
// writes its trace into the normal instance's ring.
#include <cstring>
#include <string>
#include <vector>

#include "ContextFixture.h"
#include "remapport/DumpPointers.h"
#include "volport/DumpVolume.h"

namespace contexttest {
namespace {

using FindAdapter = void* (*)(void*, PORT_CONFIGURATION_INFORMATION*);
using Allocate = void* (*)(void*, ULONG);
using Trace = void (*)(UCHAR, const char*);
using Mode = ULONG (*)();
using UserSlot = UCHAR* (*)(void*, void*);

// Keeps the started image copy and the context its find-adapter call returned together. The hook
// addresses come from this image, so the struct has to stay in scope for as long as a test calls
// through them. A null context means the start or find-adapter failed.
struct DumpInstance {
    std::unique_ptr<hbxos::DumpStack::Instance> instance;
    void* context = nullptr;
    template <class F>
    F hook(const char* name) {
        // The cast is unchecked: F must match the extern "C" signature of the named function in
        // DumpImageHooks.cpp, because neither the compiler nor the symbol lookup compares them.
        return reinterpret_cast<F>(instance->image->symbol(name));
    }
};

// Collects one string per ring record in walk order, so back() is the last record walked and
// size() is the record count. It expects a record whose payload length is at byte 18, followed at
// byte 20 by a 16-bit text length and at byte 22 by the text.
std::vector<std::string> ringTexts(const TraceRingState* ring) {
    std::vector<std::string> texts;
    TraceLogger::walk(
        ring,
        [](const UCHAR* record, ULONG bytes, void* out) {
            USHORT payload;
            // The lengths are copied out because a byte pointer into the ring promises no
            // alignment for a USHORT.
            std::memcpy(&payload, record + 18, 2);
            std::string text;
            // Both conditions are needed before the text length is read: the payload must have
            // room for the two-byte length, and the record must reach past bytes 20 and 21.
            if (payload >= 2 && bytes >= 22) {
                USHORT len;
                std::memcpy(&len, record + 20, 2);
                // The stored length counts the terminating null, so "hibernating" is stored as 12
                // and yields 11 characters. The test for zero keeps len - 1 from going negative
                // and becoming a huge size.
                text.assign(reinterpret_cast<const char*>(record + 22), len > 0 ? len - 1 : 0);
            }
            // A record without readable text still adds an empty string. That keeps size() a true
            // record count, which the check around the dump body relies on.
            static_cast<std::vector<std::string>*>(out)->push_back(text);
        },
        &texts);
    return texts;
}

// Stands for the running system before a crash: one joined normal instance whose dump block, arena
// and slot block the tests inspect directly and then hand to a copy of the image.
class DumpHandOffTest : public ContextTest {
protected:
    // The controller and the firmware must be in place before join(), because joining is what
    // loads the feature table and puts the PCI identity into the dump block.
    DumpHandOffTest() {
        addController(kRemapDevice);
        hbxhw::firmware::PlatformFirmwareSpec spec;
        spec.fixture = hbxhw::firmware::Fixture::UefiTables;
        spec.version.raidLevels = 0x13;
        hbxhw::firmware::installPlatformFirmware(spec);
        normalExt = adapter();
        normal = join(normalExt, portConfig());
    }

    // What the dump port does: asks the normal instance, then starts the copy with the answer.
    DumpInstance start(ULONG dumpMode, void* dumpData) {
        DumpInstance d;
        std::string error;
        d.instance = hbxos::DumpStack::current().startInstance(CONTEXT_DUMP_IMAGE, dumpMode, dumpData, kBus, kSlot,
                                                               256, &error);
        EXPECT_NE(d.instance, nullptr) << error;
        // EXPECT_NE records a failure without leaving the function, so this return keeps the hook
        // calls below from going through a null instance. Callers then stop at their own ASSERT on
        // context.
        if (d.instance == nullptr) return d;
        // The copy has its own driver globals, so the mode is asked through its hook. Calling
        // getDriverGlobals() here would report the test program's instance instead.
        EXPECT_EQ(d.hook<Mode>("ContextDumpMode")(), static_cast<ULONG>(OperatingMode::CrashdumpHibernate));
        // The hook first runs prepareDumpInstanceContexts and then acquires the context, so the
        // hand-over of the block happens inside this one call.
        d.context = d.hook<FindAdapter>("ContextDumpFindAdapter")(d.instance->hwDeviceExtension,
                                                                   d.instance->portConfig);
        return d;
    }

    // Plays the dump port's question to the normal instance and returns the private data pointer,
    // which is the address of the normal dump block itself. The size 0x70 is 112, the same length
    // that the buffer test below treats as just enough.
    void* askDumpData() {
        UCHAR status = 0;
        MINIPORT_DUMP_POINTERS answer = hbxos::DumpStack::current().askDumpPointers(
            [&](SCSI_REQUEST_BLOCK* srb) { remapport::answerDumpPointers(normal, srb); }, &status);
        EXPECT_EQ(status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(answer.Version, 0x100);
        EXPECT_EQ(answer.Size, 0x70);
        return answer.MiniportPrivateDumpData;
    }

    void* normalExt = nullptr;
    PlatformContext* normal = nullptr;
};

// Reads the block by raw offset instead of by member name, so a field that moves is caught even
// when both sides still compile. A second image, possibly with another revision, depends on these
// offsets.
TEST_F(DumpHandOffTest, NormalInstanceBlockHasTheGoldenLayout) {
    ASSERT_NE(normal, nullptr);
    const auto* b = reinterpret_cast<const UCHAR*>(&normal->dumpBlock);
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, b + at, 4);
        return v;
    };
    auto u64 = [&](size_t at) {
        uint64_t v;
        std::memcpy(&v, b + at, 8);
        return v;
    };
    EXPECT_EQ(std::memcmp(b, "CSED", 4), 0);
    // The same four bytes read as a little-endian number: 'C' 0x43 is the lowest byte and 'D' 0x44
    // the highest.
    EXPECT_EQ(u32(0x0), 0x44455343u);
    EXPECT_EQ(u32(0x4), 1u);
    EXPECT_EQ(u32(0x8), 6u);
    EXPECT_EQ(u32(0xC), 3144u);
    EXPECT_EQ(u32(0x10), 0u);  // no hibernation or dump file volume yet
    EXPECT_NE(u64(0x20), 0u);
    EXPECT_EQ(u64(0x20), reinterpret_cast<uint64_t>(normal->dumpArena));
    // The arena is two halves of 10715568 bytes; the crash and hibernation tests below check which
    // half each kind of dump draws from.
    EXPECT_EQ(u32(0x28), 21431136u);
    EXPECT_EQ(u32(0x3C), 1u);
    EXPECT_EQ(u64(0x48), reinterpret_cast<uint64_t>(normal->userSlotBlock));
    EXPECT_EQ(u32(0x50), 144u);
    // Eight entries of 280 bytes start at 0x58 and end at 88 + 2240 = 2328, or 0x918, just short
    // of the PCI identity at 0x920. An unused entry is zero except for bytes 256 and 257, which
    // are 0xFF.
    for (int entry = 0; entry < 8; ++entry) {
        size_t base = 0x58 + 280 * entry;
        for (size_t i = 0; i < 280; ++i) {
            uint8_t expected = (i == 256 || i == 257) ? 0xFF : 0;
            ASSERT_EQ(b[base + i], expected) << "entry " << entry << " byte " << i;
        }
    }
    uint16_t vendor;
    uint16_t device;
    std::memcpy(&vendor, b + 0x920, 2);
    std::memcpy(&device, b + 0x922, 2);
    EXPECT_EQ(vendor, kVendor);
    EXPECT_EQ(device, kRemapDevice);
    // The trace logger's state points at the ring state inside the block.
    EXPECT_EQ(u64(0xBC8), reinterpret_cast<uint64_t>(b + 0xBD0));
    EXPECT_EQ(u32(0xBD0), 1000000u);  // ring size
    EXPECT_EQ(u32(0xBD4), 1u);        // enabled
    EXPECT_EQ(b[0xC30], 1);           // log in crash mode
    EXPECT_EQ(b[0xC31], 4);           // minimum level
    EXPECT_EQ(b[0xC40], 0);
    // The guard callback of the ring is registered once.
    EXPECT_EQ(hbxos::DumpStack::current().callbackCount(KbCallbackDumpIo, "WppDumpGuard"), 1u);
}

// The length must cover the full 112-byte answer: 111 fails by one byte. A refusing platform gets
// a different status from a short buffer, and a null context gets a third.
TEST_F(DumpHandOffTest, DumpPointersAnswerFollowsTheBufferRules) {
    struct Case {
        const char* name;
        uint32_t length;
        bool refuse;
        UCHAR expected;
    } cases[] = {{"enough", 112, false, SRB_STATUS_SUCCESS},
                 {"room for the pointer but not for the size it claims", 72, false, SRB_STATUS_INVALID_REQUEST},
                 {"short", 111, false, SRB_STATUS_INVALID_REQUEST},
                 {"none", 0, false, SRB_STATUS_INVALID_REQUEST},
                 {"refused by the platform", 112, true, SRB_STATUS_BAD_FUNCTION}};
    for (const auto& c : cases) {
        // The flag belongs to the shared context and outlives a round, so every case sets it
        // explicitly, including back to 0.
        normal->refuseDumpPointers = c.refuse ? 1 : 0;
        UCHAR status = 0;
        auto answer = hbxos::DumpStack::current().askDumpPointers(
            [&](SCSI_REQUEST_BLOCK* srb) { remapport::answerDumpPointers(normal, srb); }, &status, c.length);
        EXPECT_EQ(status, c.expected) << c.name;
        if (c.expected == SRB_STATUS_SUCCESS) {
            EXPECT_EQ(answer.MiniportPrivateDumpData, &normal->dumpBlock);
        }
    }
    normal->refuseDumpPointers = 0;
    UCHAR status = 0;
    hbxos::DumpStack::current().askDumpPointers([&](SCSI_REQUEST_BLOCK* srb) { remapport::answerDumpPointers(nullptr, srb); },
                                                &status);
    EXPECT_EQ(status, SRB_STATUS_ERROR);
}

TEST_F(DumpHandOffTest, BusDriverDumpInfoHasTheRaidLayersLayout) {
    struct Case {
        const char* name;
        ULONG length;
        USHORT version;
        UCHAR expected;
    } cases[] = {{"version 1", 32, 1, SRB_STATUS_SUCCESS},
                 {"version 2", 32, 2, SRB_STATUS_INVALID_REQUEST},
                 {"shorter than the answer", 23, 1, SRB_STATUS_INVALID_REQUEST}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        auto* buffer = static_cast<UCHAR*>(machine.allocateBuffer(32));
        std::memset(srb, 0, sizeof(*srb));
        // The fill pattern separates the outcomes: on success the tail must have become zero, and
        // on refusal the bytes must still be 0x5A.
        std::memset(buffer, 0x5A, 32);
        // The caller states the version it wants at byte 12 of the same buffer that receives the
        // answer.
        std::memcpy(buffer + 12, &c.version, 2);
        srb->Function = SRB_FUNCTION_GET_DUMP_INFO;
        srb->DataBuffer = buffer;
        srb->DataTransferLength = c.length;
        remapport::answerDumpInfo(normal, srb);
        EXPECT_EQ(srb->SrbStatus, c.expected);
        if (c.expected == SRB_STATUS_SUCCESS) {
            ULONG sizes[2];
            std::memcpy(sizes, buffer, 8);
            // The answer takes 24 bytes: two sizes at 0 and 4, the signature at 8, the version at
            // 12 and the block pointer at 16 to 23. That is why a length of 23 is refused.
            EXPECT_EQ(sizes[0], 24u);
            EXPECT_EQ(sizes[1], 24u);
            EXPECT_EQ(std::memcmp(buffer + 8, "IDPM", 4), 0);
            void* block = nullptr;
            std::memcpy(&block, buffer + 16, sizeof(block));
            EXPECT_EQ(block, &normal->dumpBlock);
            for (size_t i = 24; i < 32; ++i) EXPECT_EQ(buffer[i], 0) << i;
        } else {
            for (size_t i = 0; i < 32; ++i) {
                // Bytes 12 and 13 hold the version this test wrote itself, so they are left out of
                // the untouched check.
                if (i != 12 && i != 13) ASSERT_EQ(buffer[i], 0x5A) << i;
            }
        }
        machine.freeBuffer(buffer);
        machine.freeBuffer(srb);
    }
}

TEST_F(DumpHandOffTest, CrashInstanceAllocatesFromUpperHalfAndTracesIntoTheRing) {
    // The volume address, the path map and the slot text are written before the copy starts,
    // because the copy must find them through the block it is given.
    volport::recordDumpVolumeAddress(normal, volport::kUsageDumpFile, 1, 2, 0, true);
    EXPECT_EQ(normal->dumpBlock.dumpFileVolumeAddress, 0x0203);
    const uint8_t pathMap[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(remapport::savePathMapToDumpBlock(normal, pathMap, sizeof(pathMap)));
    std::memcpy(normal->userSlotBlock, "slot-one", 8);

    void* dumpData = askDumpData();
    auto& dump = hbxos::DumpStack::current();
    // Emptied here so that the marks checked below can only come from starting the copy.
    dump.marked.clear();
    DumpInstance d = start(DUMP_MODE_CRASH, dumpData);
    ASSERT_NE(d.context, nullptr);
    auto* ctx = static_cast<PlatformContext*>(d.context);

    // What the dump port must keep: the block, the arena and the slot block.
    EXPECT_TRUE(dump.isMarked(&normal->dumpBlock, 3144));
    EXPECT_TRUE(dump.isMarked(normal->dumpArena, 21431136));
    EXPECT_TRUE(dump.isMarked(normal->userSlotBlock, 144));
    // Every mark is expected under the context pointer that find-adapter returned.
    for (const auto& m : dump.marked) EXPECT_EQ(m.extension, d.context);

    // State taken over: PCI copy, dump-file address, path map, user slot.
    EXPECT_EQ(ctx->pciDeviceId(), kRemapDevice);
    EXPECT_EQ(ctx->dumpBlock.dumpFileVolumeAddress, 0x0203);
    UCHAR map[384];
    // The buffer holds 384 bytes but 5 come back: the length of the saved map travels with the
    // block.
    EXPECT_EQ(remapport::loadPathMapFromDumpBlock(ctx, map, sizeof(map)), 5u);
    EXPECT_EQ(std::memcmp(map, pathMap, 5), 0);
    UCHAR* slot = d.hook<UserSlot>("ContextDumpUserSlot")(d.context, d.instance->hwDeviceExtension);
    // The slot is the normal instance's own memory, not a copy, so what the normal instance wrote
    // there before the crash is visible at the same address.
    ASSERT_EQ(slot, normal->userSlotBlock);
    EXPECT_EQ(std::memcmp(slot, "slot-one", 8), 0);

    // A crash dump takes the upper half; the half is all it may take.
    const UCHAR* arena = normal->dumpArena;
    auto* first = static_cast<UCHAR*>(d.hook<Allocate>("ContextDumpAllocate")(d.context, 1000));
    ASSERT_NE(first, nullptr);
    EXPECT_GE(first, arena + 10715568);
    EXPECT_LT(first, arena + 21431136);
    // A full half can no longer fit after the 1000 bytes above. The request must fail rather than
    // spill into the lower half.
    EXPECT_EQ(d.hook<Allocate>("ContextDumpAllocate")(d.context, 10715568), nullptr);

    // Trace records of the dump instance land in the normal instance's ring.
    d.hook<Trace>("ContextDumpTrace")(TRACE_LEVEL_ERROR, "dump instance here");
    // Larger level numbers mean more detail: the minimum level of 4 lets error (2) through and
    // drops verbose (5).
    d.hook<Trace>("ContextDumpTrace")(TRACE_LEVEL_VERBOSE, "too verbose for level 4");
    auto texts = ringTexts(&normal->dumpBlock.traceLogger.ring);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "dump instance here");
    for (const auto& t : texts) EXPECT_NE(t, "too verbose for level 4");

    // While the kernel writes the dump body the ring takes nothing.
    dump.dumpIo(KbDumpIoBody);
    size_t before = ringTexts(&normal->dumpBlock.traceLogger.ring).size();
    d.hook<Trace>("ContextDumpTrace")(TRACE_LEVEL_ERROR, "during the body");
    // The record count is compared, not the text, so a record of any content would be noticed.
    EXPECT_EQ(ringTexts(&normal->dumpBlock.traceLogger.ring).size(), before);
    dump.dumpIo(KbDumpIoComplete);
    d.hook<Trace>("ContextDumpTrace")(TRACE_LEVEL_ERROR, "after the body");
    EXPECT_EQ(ringTexts(&normal->dumpBlock.traceLogger.ring).back(), "after the body");
}

// Same arena as in the crash test, but the dump mode selects the half from its start up to
// 10715568.
TEST_F(DumpHandOffTest, HibernationInstanceTakesLowerHalfAndMarksTheRing) {
    // A hibernation records even when crash-mode logging is off.
    normal->dumpBlock.traceLogger.logInCrashMode = 0;
    void* dumpData = askDumpData();
    auto& dump = hbxos::DumpStack::current();
    dump.marked.clear();
    DumpInstance d = start(DUMP_MODE_HIBER, dumpData);
    ASSERT_NE(d.context, nullptr);
    const UCHAR* arena = normal->dumpArena;
    auto* first = static_cast<UCHAR*>(d.hook<Allocate>("ContextDumpAllocate")(d.context, 64));
    ASSERT_NE(first, nullptr);
    EXPECT_GE(first, arena);
    EXPECT_LT(first, arena + 10715568);
    // The ring buffer is far larger than the 3144-byte block that describes it, so marking the
    // block does not cover it.
    EXPECT_TRUE(dump.isMarked(normal->dumpBlock.traceLogger.ring.buffer, 1000000));
    d.hook<Trace>("ContextDumpTrace")(TRACE_LEVEL_WARNING, "hibernating");
    EXPECT_EQ(ringTexts(&normal->dumpBlock.traceLogger.ring).back(), "hibernating");
}

// Counterpart of the hibernation test: with the same flag cleared, a crash instance must leave the
// ring empty, which also rules out records from its own start.
TEST_F(DumpHandOffTest, CrashWithoutCrashModeLoggingRecordsNothing) {
    normal->dumpBlock.traceLogger.logInCrashMode = 0;
    DumpInstance d = start(DUMP_MODE_CRASH, askDumpData());
    ASSERT_NE(d.context, nullptr);
    d.hook<Trace>("ContextDumpTrace")(TRACE_LEVEL_ERROR, "not recorded");
    EXPECT_TRUE(ringTexts(&normal->dumpBlock.traceLogger.ring).empty());
}

TEST_F(DumpHandOffTest, OlderShorterBlockIsAcceptedAndCopiedOnlyAsFarAsItGoes) {
    auto* copy = static_cast<UCHAR*>(machine.allocateBuffer(3144));
    // The copy is a full 3144 bytes although its header will claim 3000, so reading too far would
    // pick up the planted flag below and show in the result.
    std::memcpy(copy, &normal->dumpBlock, 3144);
    uint32_t revision = 5;
    uint32_t size = 3000;
    std::memcpy(copy + 8, &revision, 4);
    std::memcpy(copy + 12, &size, 4);
    // Offset 0xC40 is 3136, past the claimed 3000 bytes, so the copy's dumpUsageFlag has to stay
    // 0.
    copy[0xC40] = 1;  // beyond what a 3000-byte block holds
    DumpInstance d = start(DUMP_MODE_CRASH, copy);
    ASSERT_NE(d.context, nullptr);
    auto* ctx = static_cast<PlatformContext*>(d.context);
    // The revision stays that of the source block. The same size of 3000 under the current
    // revision 6 is rejected in the corruption cases below.
    EXPECT_EQ(ctx->dumpBlock.revision, 5u);
    EXPECT_EQ(ctx->dumpBlock.dumpUsageFlag, 0);
}

// Four bytes of value overwrite the block at offset; name becomes the suffix of the test name.
struct Corruption {
    const char* name;
    size_t offset;
    uint32_t value;
};

// Derives from ContextTest directly, so no normal instance is joined and the block is built by
// hand.
class CorruptBlockTest : public ContextTest, public ::testing::WithParamInterface<Corruption> {};

TEST_P(CorruptBlockTest, EndsInBugCheck05BC0000) {
    addController(kPlainDevice);
    // A block as a normal instance of this revision writes it, then one field spoiled.
    DumpContextBlock block;
    block.clear();
    block.writeHeader();
    // Matches what a joined instance has at 0x3C, which leaves the spoiled field as the intended
    // reason for rejection.
    block.slotBlockFormat = 1;
    // Must come after the header is written, or writeHeader() would put the good value back over
    // the spoiled one.
    std::memcpy(reinterpret_cast<UCHAR*>(&block) + GetParam().offset, &GetParam().value, 4);
    auto* data = static_cast<UCHAR*>(machine.allocateBuffer(sizeof(block)));
    std::memcpy(data, &block, sizeof(block));

    std::string error;
    auto instance = hbxos::DumpStack::current().startInstance(CONTEXT_DUMP_IMAGE, DUMP_MODE_CRASH, data, kBus, kSlot,
                                                              256, &error);
    ASSERT_NE(instance, nullptr) << error;
    auto findAdapter = reinterpret_cast<FindAdapter>(instance->image->symbol("ContextDumpFindAdapter"));
    // A bug check does not return to its caller, so runGuarded reports whether the call came back.
    // False is the wanted result here.
    bool returned = machine.runGuarded([&] { findAdapter(instance->hwDeviceExtension, instance->portConfig); });
    EXPECT_FALSE(returned);
    ASSERT_TRUE(machine.bugCheck().has_value());
    EXPECT_EQ(machine.bugCheck()->code, 0x05BC0000u);
    // The bug check was expected, so its record is dropped before the fixture is torn down.
    machine.clearBugCheck();
    machine.clearViolations();
}

// Each row breaks one rule: a foreign signature, version 2 instead of 1, slot format 2 instead of
// 1, and a 3000-byte size that the current revision may not have. The names may hold only letters,
// digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Fields, CorruptBlockTest,
                         ::testing::Values(Corruption{"signature", 0, 0x12345678}, Corruption{"version", 4, 2},
                                           Corruption{"slot_format", 0x3C, 2}, Corruption{"short_current", 12, 3000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace contexttest
