// A child's unit attributes through the bus driver: they reach the volume port,
// under the child's path, only for a unit a pass-through target exposes and
// only while the set of targets stands; a member of a volume and a unit the
// bus driver does not know never reach it.
#include "RemapFixture.h"

namespace remaptest {
namespace {

using hbxhw::jox::FunctionKind;
using hbxhw::jox::JoxTopologyBuilder;

class UnitAttributesTest : public RemapTest {};

TEST_F(UnitAttributesTest, ReachTheVolumePortOnlyForAnExposedUnitWhileTheTargetsStand) {
    makeController();
    JoxTopologyBuilder b(*jox);
    for (unsigned f = 0; f < 3; ++f) b.endpointBelow(b.rootPort(1, f), FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    void* child = slot(3).deviceExtension;
    const UnitKey unit{3, 1, 0};
    struct {
        const char* name;
        bool known;
        bool exposed;
        bool targetsChanging;
        ULONG volumePortAnswer;
        ULONG expected;
        bool forwarded;
    } cases[] = {
        {"unknown unit", false, false, false, STOR_STATUS_SUCCESS, STOR_STATUS_INVALID_PARAMETER, false},
        {"member of a volume", true, false, false, STOR_STATUS_SUCCESS, STOR_STATUS_SUCCESS, false},
        {"exposed unit", true, true, false, STOR_STATUS_SUCCESS, STOR_STATUS_SUCCESS, true},
        {"exposed unit the volume port refuses", true, true, false, STOR_STATUS_INVALID_PARAMETER,
         STOR_STATUS_INVALID_PARAMETER, true},
        {"exposed unit while targets change", true, true, true, STOR_STATUS_SUCCESS, STOR_STATUS_BUSY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upper->units.clear();
        if (c.known) upper->units[unit].passthrough = c.exposed;
        upper->targetSetChange = c.targetsChanging;
        upper->attributeAnswer = c.volumePortAnswer;
        upper->attributeCalls.clear();
        EXPECT_EQ(ChildPortSetUnitAttributes(child, 1, 0, 5), c.expected);
        ASSERT_EQ(upper->attributeCalls.size(), c.forwarded ? 1u : 0u);
        if (c.forwarded) {
            const auto& call = upper->attributeCalls[0];
            EXPECT_EQ(call.path, 3) << "the child's index is the unit's path";
            EXPECT_EQ(call.target, 1);
            EXPECT_EQ(call.lun, 0);
            EXPECT_EQ(call.attributes, 5u);
        }
    }
    EXPECT_EQ(ChildPortSetUnitAttributes(nullptr, 1, 0, 5), STOR_STATUS_INVALID_PARAMETER) << "no child";
}

}  // namespace
}  // namespace remaptest
