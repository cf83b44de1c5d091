// The per-I/O trace of member-disk requests: with the driver-wide switch on,
// a member request is stamped as it enters the transport and leaves one line
// when the child has answered, in the form its source tag names, carrying the
// host request's handle; with the switch off nothing is written or stamped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/RaidportDouble.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "tests/transport/TransportFixture.h"
#include "transport/HostIoRequest.h"
#include "transport/IoTrace.h"

using namespace transporttest;

namespace {

void ended(void* context, QobIoReq*) { ++*static_cast<int*>(context); }

class MemberIoTraceTest : public TransportTest {
protected:
    MemberIoTraceTest() {
        port = std::make_unique<enginetest::RaidportDouble>(machine);
        EXPECT_FALSE(port->start());
        engineGlobals().raidQob = &port->qob();
        owner.qob = &port->qob();
        findAdapter();
        device = addDevice(0, 1, 0);
        device->depth = 64;
        buffer = static_cast<UCHAR*>(machine.allocateBuffer(64 * 1024, 4096));
    }
    ~MemberIoTraceTest() override {
        machine.runUntilIdle(machine.now() + 10'000'000);
        engineGlobals().EtwEnabled = 0;
        engineGlobals().raidQob = nullptr;
        owner.qob = nullptr;
        port.reset();
    }

    // One member read of the engine, started on its worker as the engine would; true when
    // the engine heard of its end.
    bool run(USHORT sourceTag, ULONG handle, ULONG64 lba, ULONG bytes, QobIoReq* io) {
        io->init();
        io->command = QobIoCmd::Read;
        io->lba = lba;
        io->byteCount = bytes;
        io->timeOut = 30;
        io->originTag = sourceTag;
        io->traceHandle = handle;
        io->setFlatBuffer(buffer, bytes);
        int ends = 0;
        io->pushCompletion(&ended, &ends);
        io->layerWords[0] = reinterpret_cast<ULONG_PTR>(device);
        port->queue().post(QobEvent{[](void* r, ULONG_PTR) {
                                        auto* req = static_cast<QobIoReq*>(r);
                                        transport::startDiskIo(reinterpret_cast<void*>(req->layerWords[0]), req);
                                    },
                                    io, 0});
        return runUntil([&] { return ends == 1; });
    }

    std::unique_ptr<enginetest::RaidportDouble> port;
    TransportDevice* device = nullptr;
    UCHAR* buffer = nullptr;
};

TEST_F(MemberIoTraceTest, ARequestsLifeLeavesOneLineInItsSourcesForm) {
    engineGlobals().EtwEnabled = 1;
    struct Case {
        USHORT tag;
        const char* line;  // up to START (empty: no line)
        const char* tail;  // after DELTA's value
    };
    const Case cases[] = {
        {48, "RAID, DEMANDIO, EVENT: 305, HANDLE: 2a, OP: 28, LBA: 1234, BC: 1000, PORT: 0, START: ", "\n"},
        {36, "HBXCACHING, RAIDSTAGE, EVENT: 250, HANDLE: 2a, OP: 28, LBA: 1234, BC: 1000, PORT: 0, START: ",
         ", REFLBA: 1234\n"},
        {9, "HBXCACHING, NVCHIT, EVENT: 208, HANDLE: 2a, OP: 28, LBA: 1234, BC: 1000, PORT: 0, START: ",
         ", REFLBA: 0\n"},
        {65, "RAID, RAIDTRIM, EVENT: 321, HANDLE: 2a, OP: 28,, BC: 1000, PORT: 0, START: ", ", TRIMCMD: 0\n"},
        {61, "RAID, RAIDCACHEFLUSH, EVENT: 318, HANDLE: 2a, OP: 28,,, PORT: 0, START: ", "\n"},
        {62, "RAID, RAIDPWRMGMT, EVENT: 312, HANDLE: 2a, OP: 28, LBA: 1234, BC: 1000, PORT: 0, START: ", "\n"},
        {200, "RAID, DEFAULT, EVENT: 322, HANDLE: 2a, OP: 28, LBA: 1234, BC: 1000, PORT: 0, START: ", "\n"},
        {0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        enginetest::clearTraceLines();
        QobIoReq io;
        const int64_t submitted = machine.now();
        ASSERT_TRUE(run(c.tag, 0x2A, 0x1234, 0x1000, &io));
        EXPECT_GE(io.traceStart, submitted) << "stamped as it entered the transport";  // a 10 MHz counter
        std::vector<std::string> lines;
        for (const auto& l : enginetest::traceLines()) {
            if (l.text.find("EVENT: ") == std::string::npos) continue;
            lines.push_back(l.text);
            EXPECT_EQ(l.level, 4u);
        }
        if (*c.line == '\0') {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        const std::string text = lines[0];
        ASSERT_EQ(text.rfind(c.line, 0), 0u) << text;
        // START and DELTA in microseconds of the performance counter.
        unsigned long long start = 0;
        int delta = -1;
        ASSERT_EQ(std::sscanf(text.c_str() + std::strlen(c.line), "%llx, DELTA: %d", &start, &delta), 2) << text;
        EXPECT_EQ(start, static_cast<unsigned long long>(io.traceStart) / 10);  // 10 MHz counter
        EXPECT_GE(delta, 0);
        EXPECT_LE(static_cast<int64_t>(start) + delta, machine.now() / 10 + 1);
        const std::string tail = c.tail;
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    }
}

TEST_F(MemberIoTraceTest, WithTheSwitchOffNothingIsStampedOrWritten) {
    engineGlobals().EtwEnabled = 0;
    enginetest::clearTraceLines();
    QobIoReq io;
    ASSERT_TRUE(run(48, 7, 0, 512, &io));
    EXPECT_EQ(io.traceStart, 0);
    for (const auto& l : enginetest::traceLines()) EXPECT_EQ(l.text.find("EVENT: "), std::string::npos) << l.text;
}

}  // namespace
