// An NVMe event registration that names a function to call is the driver's
// own business: one sent from above the RAID port layer never reaches the
// layers below, while the other event requests pass as before.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/raidport/RaidportFixture.h"
#include "tests/raidport/ScriptedMiniport.h"

using hbxos::StorPortAdapter;

namespace {
using raidporttest::RaidportTest;

int calledWith = 0;
void hostileRoutine(void*) { ++calledWith; }

struct FormRow {
    const char* signature;
    ULONG controlCode;
    bool reachesBelow;
};

TEST_F(RaidportTest, ACallbackRegistrationFromAboveIsRefusedBeforeTheLayersBelow) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    const FormRow rows[] = {
        {"TavixNvm", 0xF0000014, false},  // callback form: refused here
        {"TavixNvm", 0xF0003000, true},   // named events only: the child judges it
        {"TavixNvm", 0xF0003800, true},   // event read
        {"TavixFw ", 0xF0000014, true},   // another signature's code of the same value
    };
    for (const FormRow& row : rows) {
        SCOPED_TRACE(std::string(row.signature) + " " + std::to_string(row.controlCode));
        Srb s(machine, 96);
        SRB_IO_CONTROL header{};
        header.HeaderLength = sizeof(SRB_IO_CONTROL);
        std::memcpy(header.Signature, row.signature, 8);
        header.Timeout = 30;
        header.ControlCode = row.controlCode;
        header.Length = 68;
        std::memcpy(s.buffer, &header, sizeof header);
        std::memcpy(s.buffer + 32, "Global\\2:0:0_raidport", 21);
        const ULONG64 mask = 3;
        const auto routine = reinterpret_cast<ULONG64>(&hostileRoutine);
        std::memcpy(s.buffer + 72, &mask, 8);
        std::memcpy(s.buffer + 80, &routine, 8);
        s.srb->Function = SRB_FUNCTION_IO_CONTROL;
        s.srb->TargetId = 1;
        miniport::script().builds.clear();
        miniport::script().starts.clear();

        const UCHAR status = a.submitAndWait(s.srb);
        ULONG below = 0;
        for (const auto& call : miniport::script().builds) below += call.function == SRB_FUNCTION_IO_CONTROL;
        if (row.reachesBelow) {
            EXPECT_EQ(below, 1u);
            EXPECT_EQ(status & 0x3F, SRB_STATUS_SUCCESS);
        } else {
            EXPECT_EQ(below, 0u);
            EXPECT_TRUE(miniport::script().starts.empty());
            EXPECT_EQ(status & 0x3F, SRB_STATUS_INVALID_REQUEST);
            SRB_IO_CONTROL reply;
            std::memcpy(&reply, s.buffer, sizeof reply);
            EXPECT_EQ(reply.ReturnCode, 6u);
        }
    }
    EXPECT_EQ(calledWith, 0);
    removeAdapter(a);
}

}  // namespace
