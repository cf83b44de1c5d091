// The view hbxsim shows of its default machine's platform context.
#include "ContextFixture.h"
#include "sim/PlatformView.h"

namespace contexttest {
namespace {

class PlatformViewTest : public ContextTest {};

TEST_F(PlatformViewTest, DefaultMachineShowsLevelSwitchesAndChildren) {
    hbxsim::installDefaultPlatform(0, 0x0E, 4);
    hbxsim::PlatformView view = hbxsim::platformView(0, 0x0E);
    ASSERT_TRUE(view.available);
    EXPECT_EQ(view.osLevel, 7);
    EXPECT_TRUE(view.remappingController);
    EXPECT_EQ(view.featureSource, 2u);
    // Must stop the test when the list is empty, because front() on an empty container is
    // undefined.
    ASSERT_FALSE(view.presentSwitches.empty());
    EXPECT_EQ(view.presentSwitches.front().number, 0u);
    EXPECT_EQ(view.controllerPath, "\\_SB.PC00.JOX0");
    // The checks below index entries 0 and 3, so a wrong count has to end the test here.
    ASSERT_EQ(view.children.size(), 4u);
    EXPECT_EQ(view.children[0].address, 0x00010000u);
    EXPECT_EQ(view.children[3].path, "\\_SB.PC00.JOX0.RP03");
    // Building the view must leave no entry behind in the driver-wide context table.
    EXPECT_EQ(PlatformContext::liveContexts(), 0);
}

}  // namespace
}  // namespace contexttest
