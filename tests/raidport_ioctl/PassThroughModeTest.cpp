// In pass-through mode (a controller this layer only passes through) the
// requests that need the RAID engine are refused, while the requests every
// controller answers still run and the child still gets what is its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/raidport/RaidportFixture.h"
#include "tests/raidport/ScriptedMiniport.h"
#include "os/registry/Registry.h"

using hbxos::StorPortAdapter;

namespace {
using raidporttest::RaidportTest;

struct Row {
    const char* what;
    const char* signature;
    ULONG code;
    ULONG srbFlags;
    ULONG bytes;
    int status;
    bool reachesBelow;
};

TEST_F(RaidportTest, PassThroughModeRefusesWhatNeedsTheEngineAndRunsTheRest) {
    // The validation switch keeps the engine away from every disk.
    hbxos::Registry& registry = hbxos::Registry::current();
    registry.setDword(registry.adapterParametersKey(true), "ValidationForcePT", 1);
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    ASSERT_NE(raid()->passThrough, 0);
    const Row rows[] = {
        {"an engine request (management level asked)", "ZZZZZZZZ", 0x1234, 1, 64, SRB_STATUS_INVALID_REQUEST, false},
        {"TavixRdp volume type (RAID only)", "TavixRdp", 0xA0000005, 0, 64, SRB_STATUS_INVALID_REQUEST, false},
        {"TavixRdp raw attribute (RAID only)", "TavixRdp", 0xC3512010, 0, 96, SRB_STATUS_INVALID_REQUEST, false},
        {"TavixRdp interface version", "TavixRdp", 0x7EF50410, 0, 64, SRB_STATUS_INVALID_REQUEST, false},
        {"TavixRdp thermal state", "TavixRdp", 0xC351201C, 0, 176, SRB_STATUS_INVALID_REQUEST, false},
        {"TavixRdp NVMe command for a member", "TavixNvm", 0xF0002808, 1, 200, SRB_STATUS_INVALID_REQUEST, false},
        {"TavixRdp version block still runs", "TavixRdp", 0x80000001, 0, 1104, SRB_STATUS_SUCCESS, false},
        {"TavixRdp engine flags still run", "TavixRdp", 0xA0000006, 0, 64, SRB_STATUS_SUCCESS, false},
        {"an unknown signature still reaches the disk", "ZZZZZZZZ", 0x1234, 0, 64, SRB_STATUS_SUCCESS, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Srb s(machine, row.bytes);
        SRB_IO_CONTROL header{};
        header.HeaderLength = sizeof(SRB_IO_CONTROL);
        std::memcpy(header.Signature, row.signature, 8);
        header.Timeout = 30;
        header.ControlCode = row.code;
        header.ReturnCode = 1 << 8;  // 0:1:0 for the signatures that carry their address there
        header.Length = row.bytes - sizeof(SRB_IO_CONTROL);
        std::memcpy(s.buffer, &header, sizeof header);
        s.buffer[30] = 1;  // 0:1:0 for the NVMe command
        s.srb->Function = SRB_FUNCTION_IO_CONTROL;
        s.srb->TargetId = 1;
        s.srb->SrbFlags = row.srbFlags;
        miniport::script().builds.clear();
        const UCHAR status = a.submitAndWait(s.srb);
        ULONG below = 0;
        for (const auto& call : miniport::script().builds) below += call.function == SRB_FUNCTION_IO_CONTROL;
        EXPECT_EQ(status & 0x3F, row.status);
        EXPECT_EQ(below, row.reachesBelow ? 1u : 0u);
        EXPECT_EQ(s.srb->TargetId, 1);
    }
    removeAdapter(a);
}

}  // namespace
