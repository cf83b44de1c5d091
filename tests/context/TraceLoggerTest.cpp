// The in-memory trace ring: record format, refusal rules and, over many seeded
// runs, that the reader always sees exactly the newest records that are still
// intact, in order.
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "ContextFixture.h"
#include "os/trace/TraceSink.h"
#include "transport/Trace.h"

namespace contexttest {
namespace {

constexpr GUID kGuid = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// A ring over its own memory. The state holds raw pointers into the vector, so a copied Ring would
// still point at the original's bytes.
struct Ring {
    explicit Ring(ULONG bytes) : memory(bytes, 0) {
        std::memset(&state, 0, sizeof(state));
        state.bufferSize = state.capacity = bytes;
        state.enabled = 1;
        state.buffer = state.writerStart = memory.data();
    }
    std::vector<UCHAR> memory;
    TraceRingState state;
};

// Builds a record as the ring stores it: the GUID in bytes 0 to 15, the number at 16, the payload
// length at 18 and the payload from 20. Each payload byte is the low byte of the number, which
// lets read() notice foreign bytes. Numbers 256 apart share a fill byte and cannot be told apart
// that way.
std::vector<UCHAR> record(USHORT number, ULONG payloadBytes) {
    std::vector<UCHAR> r(20 + payloadBytes, static_cast<UCHAR>(number));
    std::memcpy(r.data(), &kGuid, 16);
    std::memcpy(r.data() + 16, &number, 2);
    USHORT p = static_cast<USHORT>(payloadBytes);
    std::memcpy(r.data() + 18, &p, 2);
    return r;
}

// Returns the numbers of the records the walk reports, in its order. A record with a damaged
// payload appears as 0xFFFF, which no test uses as a number.
std::vector<USHORT> read(const TraceRingState& ring) {
    std::vector<USHORT> out;
    TraceLogger::walk(
        &ring,
        [](const UCHAR* r, ULONG bytes, void* o) {
            USHORT n;
            std::memcpy(&n, r + 16, 2);
            // Every byte of the payload must still be the record's own.
            for (ULONG i = 20; i < bytes; ++i) {
                // Once n is 0xFFFF it stays so, because later mismatches can only set the same
                // value again.
                if (r[i] != static_cast<UCHAR>(n)) n = 0xFFFF;
            }
            static_cast<std::vector<USHORT>*>(o)->push_back(n);
        },
        &out);
    return out;
}

// formatRecord takes a va_list, which only a variadic function can build, so this wrapper exists
// to turn the test's arguments into one.
NTSTATUS formatInto(UCHAR* buffer, ULONG size, UCHAR** result, ...) {
    va_list args;
    va_start(args, result);
    *result = TraceLogger::formatRecord(buffer, size, &kGuid, 9, args);
    va_end(args);
    return 0;
}

TEST(TraceRecordTest, ArgumentsAreLengthPrefixed) {
    UCHAR buffer[64];
    UCHAR* r = nullptr;
    const char text[] = "abc";
    ULONG value = 0x11223344;
    // Arguments are pointer and size pairs ended by a null pointer. The casts matter: variadic
    // arguments are not converted to the type the reader expects, so a plain 4 would be passed as
    // an int where a size_t is read.
    formatInto(buffer, sizeof(buffer), &r, static_cast<PVOID>(const_cast<char*>(text)), size_t{4},
               static_cast<PVOID>(&value), size_t{4}, static_cast<PVOID>(nullptr));
    ASSERT_EQ(r, buffer);
    USHORT payload;
    std::memcpy(&payload, buffer + 18, 2);
    // Each argument is stored as a two-byte length and then its bytes, so two four-byte arguments
    // take 12. The first length is at byte 20, its text at 22 and the second length at 20 + 2 + 4
    // = 26.
    EXPECT_EQ(payload, 2 + 4 + 2 + 4);
    EXPECT_EQ(buffer[20], 4);
    EXPECT_EQ(std::memcmp(buffer + 22, "abc", 4), 0);
    EXPECT_EQ(buffer[26], 4);
    // Too small a buffer for the arguments fails; the header alone still fits.
    formatInto(buffer, 24, &r, static_cast<PVOID>(const_cast<char*>(text)), size_t{4}, static_cast<PVOID>(nullptr));
    // One four-byte argument needs 20 + 2 + 4 = 26 bytes and only 24 are offered. r still pointed
    // at the buffer from the first call, so null shows that the failure was reported.
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(TraceLogger::formatRecordNoArgs(buffer, 19, &kGuid, 1), nullptr);
    EXPECT_EQ(TraceLogger::formatRecordNoArgs(buffer, 20, &kGuid, 1), buffer);
}

TEST(TraceRingTest, RefusesOversizeDisabledOrBufferless) {
    Ring ring(100);
    // With the 20-byte header this record is 101 bytes, one more than the ring. The 80-byte
    // payload below makes exactly 100 and must be accepted.
    auto big = record(1, 81);
    EXPECT_FALSE(TraceLogger::append(&ring.state, big.data()));
    auto fits = record(2, 80);
    EXPECT_TRUE(TraceLogger::append(&ring.state, fits.data()));
    ring.state.enabled = 0;
    EXPECT_FALSE(TraceLogger::append(&ring.state, fits.data()));
    TraceRingState none{};
    EXPECT_FALSE(TraceLogger::append(&none, fits.data()));
}

TEST(TraceRingTest, WrapDropsOnlyTheOldestOverlappedRecords) {
    Ring ring(100);
    // Each record is 30 bytes, so the three occupy 0..30, 30..60 and 60..90. The fourth then lands
    // on 0..30 and costs record 1 only.
    for (USHORT n = 1; n <= 3; ++n) ASSERT_TRUE(TraceLogger::append(&ring.state, record(n, 10).data()));
    EXPECT_EQ(read(ring.state), (std::vector<USHORT>{1, 2, 3}));
    ASSERT_TRUE(TraceLogger::append(&ring.state, record(4, 10).data()));  // 90..120 does not fit: to the start
    EXPECT_EQ(read(ring.state), (std::vector<USHORT>{2, 3, 4}));
}

// The model: each record's byte range; the reader must show the longest tail of written records
// none of which was overwritten by a later one.
TEST(TraceRingTest, PropertyNoIntactRecordIsLostAtTheWrapPoint) {
    // The seed fixes the whole run, so a seed printed by a failure reproduces it.
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        ULONG capacity = 64 + rng() % 400;
        Ring ring(capacity);
        struct Written {
            USHORT number;
            size_t begin;
            size_t end;
        };
        std::vector<Written> written;
        for (USHORT n = 1; n < 400; ++n) {
            // The payload is at most capacity - 20, so a record can fill the ring but never exceed
            // it, and append has no reason to refuse.
            ULONG payload = rng() % (capacity - 20 + 1);
            // About three in four payloads are cut to under 24 bytes so that several records fit
            // together. The rest stay large enough to wipe out many at once.
            if (rng() % 4 != 0) payload %= 24;
            auto r = record(n, payload);
            ASSERT_TRUE(TraceLogger::append(&ring.state, r.data())) << "seed " << seed;
            // The position is taken from the ring instead of being predicted, so the model judges
            // which records survive and not where append puts them.
            size_t begin = static_cast<size_t>(ring.state.lastRecord - ring.state.writerStart);
            written.push_back({n, begin, begin + r.size()});
            // Expected: newest first, back to the first record a later one overlapped.
            std::deque<USHORT> expected;
            for (size_t i = written.size(); i-- > 0;) {
                bool overwritten = false;
                for (size_t j = i + 1; j < written.size(); ++j) {
                    // Ranges are half-open, so records that merely touch, such as 0..30 and
                    // 30..60, do not overlap.
                    if (written[j].begin < written[i].end && written[i].begin < written[j].end) overwritten = true;
                }
                // Stops instead of skipping: an intact record older than an overwritten one is not
                // expected, because the reader shows one unbroken run ending at the newest.
                if (overwritten) break;
                expected.push_front(written[i].number);
            }
            auto seen = read(ring.state);
            ASSERT_EQ(std::vector<USHORT>(expected.begin(), expected.end()), seen)
                << "seed " << seed << " after record " << n;
        }
    }
}

class TraceLoggerContextTest : public ContextTest {};

TEST_F(TraceLoggerContextTest, SizeZeroDisablesTheRingAndTheGuard) {
    addController(kPlainDevice);
    auto& registry = hbxos::Registry::current();
    // Has to be set before the join, since the trace ring is set up while the context is created.
    registry.setDword(registry.adapterParametersKey(true), "WppTraceLoggerBufferSize", 0);
    PlatformContext* ctx = join(adapter(), portConfig());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->dumpBlock.traceLogger.statePointer, nullptr);
    EXPECT_EQ(hbxos::DumpStack::current().callbackCount(KbCallbackDumpIo), 0u);
}

TEST_F(TraceLoggerContextTest, GuardIsSharedAndRingsAreFreedWithTheirContexts) {
    addController(kPlainDevice, 1);
    addController(kPlainDevice, 2);
    void* a = adapter();
    void* b = adapter();
    PlatformContext* ca = join(a, portConfig(1));
    PlatformContext* cb = join(b, portConfig(2));
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(cb, nullptr);
    // Two contexts are alive but the dump guard is registered once for both.
    EXPECT_EQ(hbxos::DumpStack::current().callbackCount(KbCallbackDumpIo, "WppDumpGuard"), 1u);
    uint64_t before = machine.poolBytesOwnedBy(a);
    leave(a);
    // Shows that the adapter did own memory before it left; the zero below alone would also hold
    // if nothing had ever been charged to it.
    EXPECT_LT(machine.poolBytesOwnedBy(a), before);
    EXPECT_EQ(machine.poolBytesOwnedBy(a), 0u);
    EXPECT_EQ(hbxos::DumpStack::current().callbackCount(KbCallbackDumpIo, "WppDumpGuard"), 1u);
    // The guard still stops the surviving ring while the body is written.
    hbxos::DumpStack::current().dumpIo(KbDumpIoBody);
    EXPECT_EQ(cb->dumpBlock.traceLogger.ring.enabled, 0u);
    // Completion of the dump turns the ring back on, so tracing resumes after the body is written.
    hbxos::DumpStack::current().dumpIo(KbDumpIoComplete);
    EXPECT_EQ(cb->dumpBlock.traceLogger.ring.enabled, 1u);
    leave(b);
    // The guard goes with the last context that has a ring, not with the one that was created
    // first.
    EXPECT_EQ(hbxos::DumpStack::current().callbackCount(KbCallbackDumpIo, "WppDumpGuard"), 0u);
}

// The platform's trace takes the logger's level: the registry's when it
// has one, else its default (INFORMATION), never VERBOSE by itself. A line
// of a level that is off is not formatted, and the macros do not even
// evaluate its arguments.
TEST_F(TraceLoggerContextTest, ThePlatformTraceWritesTheLevelsTheRegistryAllowsAndSkipsTheRest) {
    struct Case {
        const char* what;
        int registryLevel;  // -1: no value
        std::vector<UCHAR> written;
    };
    const Case cases[] = {
        {"no value: the default level", -1, {2, 4}},
        {"VERBOSE asked for", 5, {2, 4, 5}},
        {"errors only", 2, {2}},
    };
    int adapterNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses a fresh slot, so its join creates a new context that reads the registry
        // again.
        ++adapterNumber;
        addController(kPlainDevice, adapterNumber);
        auto& registry = hbxos::Registry::current();
        if (c.registryLevel >= 0) {
            registry.setDword(registry.adapterParametersKey(true), "WppTraceLoggerMinimumLevel",
                              static_cast<ULONG>(c.registryLevel));
        }
        void* a = adapter();
        ASSERT_NE(join(a, portConfig(adapterNumber)), nullptr);
        auto& sink = hbxos::TraceSink::current();
        // Drops what the join itself traced, leaving the lines of this case to be examined.
        sink.clear();
        int evaluated = 0;
        // Counts its own calls, which makes it visible whether the macro evaluated the argument.
        // With level 2 allowed, for example, three trace statements must raise the count to 1.
        const auto argument = [&evaluated] { return ++evaluated; };
        for (UCHAR level : {UCHAR{2}, UCHAR{4}, UCHAR{5}}) {
            TP_TRACE(level, "level-test %d", argument());
        }
        std::vector<UCHAR> written;
        for (const auto& line : sink.lines()) {
            // Other trace lines may share the sink, so only those starting with the test's own
            // text are counted.
            if (line.text.rfind("level-test", 0) == 0) written.push_back(line.level);
        }
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(evaluated, static_cast<int>(c.written.size())) << "arguments of a disabled line";
        leave(a);
        // Removes the level so that it cannot carry over into a later case that expects the
        // default.
        registry.deleteValue(registry.adapterParametersKey(true), "WppTraceLoggerMinimumLevel");
    }
}

TEST(TraceTextTest, FormatterCoversTheConversionsTheDriverUses) {
    char out[64];
    formatText(out, sizeof(out), "%s %d %u %04X %x %lld %c%%", "ab", -5, 7u, 0xAu, 255u, -9000000000LL, 'z');
    EXPECT_STREQ(out, "ab -5 7 000A ff -9000000000 z%");
    // The size includes the terminator, so 5 leaves room for four characters and the result is
    // still a terminated string.
    formatText(out, 5, "%s", "truncated");
    EXPECT_STREQ(out, "trun");
}

}  // namespace
}  // namespace contexttest
