// The accelerated volume's runtime power: once both members registered their
// descriptions, the volume registers one of its own for its address, merged
// from the two (the larger counts, the flags of both, the longer idle
// time-outs), in the form the system's level asks for.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <tuple>
#include <vector>

#include "os/firmware/Firmware.h"
#include "os/storport/PoFxCapture.h"
#include "tests/volport/AcceleratedPairFixture.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/ConcatenationVolume.h"

namespace {

using namespace volporttest;

constexpr UCHAR kFast = 1, kSlow = 2;

void putLe(std::vector<uint8_t>& r, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t le(const std::vector<uint8_t>& r, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | r.at(at + i);
    return v;
}

// An enabled volume's record: the region 2048+1000 already on the fast unit.
std::vector<uint8_t> enabledRecord() {
    std::vector<uint8_t> r(4096, 0);
    std::memcpy(r.data(), "VolPort", 8);
    putLe(r, 8, 4, 4);
    std::memcpy(r.data() + 12, "FAST-1", 6);
    std::memcpy(r.data() + 53, "SLOW-2", 6);
    putLe(r, 96, 3048, 8);
    putLe(r, 104, 2048, 8);
    putLe(r, 112, 2048, 8);
    putLe(r, 120, 1000, 8);
    putLe(r, 128, 2, 4);
    putLe(r, 132, 2, 4);
    putLe(r, 140, 1, 4);
    putLe(r, 144, 1, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 404; ++i) sum += r[i];
    putLe(r, 404, sum, 4);
    return r;
}

// A member's description as its layer builds it: version 1 or 3, one or more components of which
// the first has the given F-states.
struct MemberPower {
    uint32_t version;
    uint32_t components;
    uint32_t fStates;
    uint32_t flags;
    uint32_t unitIdle = 0, adapterIdle = 0;  // version 3
};

std::vector<uint8_t> describe(const MemberPower& m) {
    const bool v3 = m.version == 3;
    const size_t header = v3 ? 24 : 16, component = v3 ? 40 : 32;
    std::vector<uint8_t> d(header + (component + 32 * m.fStates) * (m.components != 0 ? m.components : 1), 0);
    putLe(d, 0, m.version, 4);
    putLe(d, 4, header, 4);
    putLe(d, 8, m.components, 4);
    putLe(d, 12, m.flags, 4);
    if (v3) {
        putLe(d, 16, m.unitIdle, 4);
        putLe(d, 20, m.adapterIdle, 4);
    }
    if (m.components != 0) {
        putLe(d, header, v3 ? 2 : 1, 4);
        putLe(d, header + 4, component, 4);
        putLe(d, header + 8, m.fStates, 4);
        for (uint32_t f = 0; f < m.fStates; ++f) {
            putLe(d, header + component + 32 * f, 1, 4);
            putLe(d, header + component + 32 * f + 4, 32, 4);
            putLe(d, header + component + 32 * f + 8, 1000 * (f + 7), 8);  // not the volume's latency
        }
    }
    return d;
}

struct PowerCase {
    const char* name;
    LONG osLevel;
    MemberPower fast, slow;
    // The volume's description.
    uint32_t version, components, fStates, flags, unitIdle, adapterIdle;
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

class AcceleratedPowerTest : public AcceleratedPairTest, public ::testing::WithParamInterface<PowerCase> {
protected:
    AcceleratedPowerTest() {
        addPair(enabledRecord());
        hbxos::keepPoFxDescriptions(true);
    }
    ~AcceleratedPowerTest() override { hbxos::keepPoFxDescriptions(false); }

    static ULONG registerMember(UCHAR target, std::vector<uint8_t>& description) {
        STOR_ADDRESS_BTL8 at = makeBtl8Address(0, target, 0);
        return volPortInitializePoFxPower(scripted::script().lowerExtension, reinterpret_cast<STOR_ADDRESS*>(&at),
                                          reinterpret_cast<STOR_POFX_DEVICE*>(description.data()), nullptr);
    }
};

TEST_P(AcceleratedPowerTest, TheVolumeRegistersTheMergedDescriptionOnceBothMembersHave) {
    const PowerCase& c = GetParam();
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    ASSERT_NE(vp->accelerated(), nullptr);
    vp->context->osLevel = c.osLevel;
    vp->context->registry.CsQelF1Latency = 4321;
    const std::array<uint8_t, 3> volume{0, 0, 0};

    // An address that is neither member changes nothing.
    std::vector<uint8_t> stranger = describe({3, 9, 9, 0xFFFF, 9999, 9999});
    STOR_ADDRESS_BTL8 strangerAt = makeBtl8Address(0, 3, 0);
    EXPECT_EQ(vp->accelerated()->initializePoFxPower(reinterpret_cast<STOR_ADDRESS*>(&strangerAt),
                                                     reinterpret_cast<STOR_POFX_DEVICE*>(stranger.data()), nullptr),
              1u);
    std::vector<uint8_t> fast = describe(c.fast), slow = describe(c.slow);
    EXPECT_EQ(registerMember(kSlow, slow), STOR_STATUS_SUCCESS);
    EXPECT_FALSE(a.poFx[volume].registered) << "registered before the pair was complete";
    EXPECT_EQ(registerMember(kFast, fast), STOR_STATUS_SUCCESS);
    ASSERT_TRUE(a.poFx[volume].registered);

    const std::vector<uint8_t>& d = a.poFx[volume].description;
    const bool v3 = c.version == 3;
    const size_t header = v3 ? 24 : 16, component = v3 ? 40 : 32;
    ASSERT_EQ(d.size(), header + component + 32 * c.fStates);
    EXPECT_EQ(le(d, 0, 4), c.version);
    EXPECT_EQ(le(d, 4, 4), header);
    EXPECT_EQ(le(d, 8, 4), c.components);
    EXPECT_EQ(le(d, 12, 4), c.flags);
    if (v3) {
        EXPECT_EQ(le(d, 16, 4), c.unitIdle);
        EXPECT_EQ(le(d, 20, 4), c.adapterIdle);
    }
    EXPECT_EQ(le(d, header, 4), v3 ? 2u : 1u);
    EXPECT_EQ(le(d, header + 4, 4), component);
    EXPECT_EQ(le(d, header + 8, 4), c.fStates);
    EXPECT_EQ(le(d, header + 12, 4), 0u);  // deepest wakeable F-state
    const uint8_t id[16] = {0x6B, 0x32, 0x5D, 0x58, 0x3A, 0x0B, 0x88, 0x40,
                            0x89, 0x39, 0x88, 0xB0, 0x0F, 0x69, 0x58, 0xBE};
    EXPECT_EQ(std::memcmp(d.data() + header + 16, id, 16), 0);
    if (v3) {
        EXPECT_EQ(le(d, header + 32, 4), c.fStates - 1);  // deepest F-state needing the adapter
        EXPECT_EQ(le(d, header + 36, 4), 0u);             // deepest crash-dump-ready F-state
    }
    for (uint32_t f = 0; f < c.fStates; ++f) {
        SCOPED_TRACE("F-state " + std::to_string(f));
        const size_t at = header + component + 32 * f;
        const bool described = f < 2;
        EXPECT_EQ(le(d, at, 4), described ? 1u : 0u);
        EXPECT_EQ(le(d, at + 4, 4), described ? 32u : 0u);
        EXPECT_EQ(le(d, at + 8, 8), f == 1 ? 4321u : 0u);
        EXPECT_EQ(le(d, at + 16, 8), 0u);
        EXPECT_EQ(le(d, at + 24, 4), described ? 0xFFFFFFFFu : 0u);
    }
    // A second registration of a member registers nothing again.
    const uint64_t calls = a.poFxCalls;
    EXPECT_EQ(registerMember(kFast, fast), STOR_STATUS_SUCCESS);
    EXPECT_EQ(a.poFxCalls, calls);
    removeAdapter(a);
}

INSTANTIATE_TEST_SUITE_P(
    VolPort, AcceleratedPowerTest,
    ::testing::Values(
        // Below level 5: version 1, the member-only flag 0x200 dropped from the union.
        PowerCase{"VersionOneOfTwoFStates", 4, {1, 1, 2, 0x1}, {1, 1, 2, 0x204}, 1, 1, 2, 0x5, 0, 0},
        // From level 5: version 3 with the longer idle time-outs, the larger counts of either member.
        PowerCase{"VersionThreeWithTheLongerIdleTimes", 5, {3, 1, 3, 0x2, 100, 700}, {3, 2, 2, 0x200, 300, 200}, 3,
                  2, 3, 0x2, 300, 700},
        // A member without components counts for no F-states; the volume has at least one of each.
        PowerCase{"AMemberWithoutComponents", 5, {3, 0, 0, 0, 0, 0}, {1, 1, 1, 0x8}, 3, 1, 1, 0x8, 0, 0}),
    [](const ::testing::TestParamInfo<PowerCase>& info) { return info.param.name; });

}  // namespace
