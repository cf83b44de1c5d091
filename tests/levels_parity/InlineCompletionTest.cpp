// Parity requests over member disks that complete inline, inside the call
// that starts them: a request of many chunks and member writes must run in
// a stack as deep as one step, not one step deeper per member request, and
// leave the same data and parity as over disks that answer later.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "levels_parity/ParityFixture.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/ParityMap.h"

namespace paritytest {
namespace {

using maptest::flatBuffer;
using maptest::gather;

// How far apart the member requests of one operation start on the stack.
class StackSpread {
public:
    void reset() {
        low_ = UINTPTR_MAX;
        high_ = 0;
        requests_ = 0;
    }
    void note(const void* frame) {
        const auto at = reinterpret_cast<uintptr_t>(frame);
        low_ = std::min(low_, at);
        high_ = std::max(high_, at);
        ++requests_;
    }
    uintptr_t spread() const { return requests_ == 0 ? 0 : high_ - low_; }
    int requests() const { return requests_; }

private:
    uintptr_t low_ = UINTPTR_MAX;
    uintptr_t high_ = 0;
    int requests_ = 0;
};

// One step's own depth (an inline completion back into the map, the next
// step and its member request) with the sanitizer's frames: well below what
// a step per chunk adds up to.
constexpr ULONG kSectorBytes = 512;

constexpr uintptr_t kStepBudget = 8 * 1024;

class ParityInlineTest : public ParityTest {
protected:
    void startInline(int members, ULONG64 sectors) {
        startWithDisks(members, sectors);
        h->inlineCompletions = true;
        h->hook = [this](enginetest::HarnessDisk&, QobIoReq&) {
            spread.note(__builtin_frame_address(0));
            return enginetest::DiskIoDecision{};
        };
    }
    StackSpread spread;
};

TEST_F(ParityInlineTest, ChunkedWritesAndRegenerationStayOneStepDeep) {
    struct Case {
        const char* what;
        LONG level;
        int members;
        ULONG strip;
        ULONG64 lba;      // volume LBA of the write
        ULONG sectors;
    };
    // Pieces of 256 sectors cut into chunks of the pages a request holds;
    // each chunk writes the parity and every column it covers.
    const Case cases[] = {
        {"read-modify-write of whole strips", 5, 6, 256, 0, 512},
        {"reconstruct-write of whole rows", 5, 6, 256, 0, 5 * 256 * 2},
        {"fixed parity, whole rows", 3, 5, 64, 0, 4 * 64 * 8},
    };
    startInline(6, 8192);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RaidMap* map = makeMap(parityRecord(c.level, c.members, c.strip, 4096, 128));
        ASSERT_NE(map, nullptr);
        std::vector<uint8_t> image = readVolume(map);
        const ULONG bytes = c.sectors * kSectorBytes;
        const HostBuffer data = flatBuffer(bytes, 0x51 + c.sectors);
        const std::vector<uint8_t> written = gather(data, bytes);
        std::memcpy(image.data() + c.lba * kSectorBytes, written.data(), bytes);

        HostRequest write;
        spread.reset();
        submit(map, write, QobIoCmd::Write, c.lba, bytes, &data);
        ASSERT_TRUE(write.done);
        EXPECT_EQ(write.status, 0);
        EXPECT_GT(spread.requests(), 8) << "a write of many member requests";
        EXPECT_LT(spread.spread(), kStepBudget) << spread.requests() << " member requests";

        EXPECT_EQ(readVolume(map), image);
        EXPECT_TRUE(inconsistentSectors(map, 128).empty());

        // A member rebuilt from the others over the whole range, chunk by
        // chunk: what it gives is what the member holds.
        const ULONG regenerated = 2048;
        std::vector<uint8_t> memberBytes(regenerated * kSectorBytes);
        ASSERT_TRUE(store(1).read(128, regenerated, memberBytes).ok());
        HostBuffer out = flatBuffer(regenerated * kSectorBytes, 0);
        HostRequest rebuild;
        spread.reset();
        runOperation(map, rebuild, 0, regenerated * kSectorBytes, &out,
                     [map](RaidReq* request) { map->regenerateMember(request, 1, 0); });
        ASSERT_TRUE(rebuild.done);
        EXPECT_EQ(rebuild.status, 0);
        EXPECT_GT(spread.requests(), 8);
        EXPECT_LT(spread.spread(), kStepBudget) << spread.requests() << " member requests";
        EXPECT_EQ(gather(out, regenerated * kSectorBytes), memberBytes);
    }
}

}  // namespace
}  // namespace paritytest
