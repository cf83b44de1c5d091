// The \Callback\PowerState registration and what reaches its owner.
#include <vector>

#include "ContextFixture.h"
#include "os/callbacks/CallbackObjects.h"
#include "platform/PowerStateCallback.h"

namespace contexttest {
namespace {

struct Heard {
    ULONG_PTR kind;
    bool flag;
    // Lets a test compare the whole list of calls at once, so order, missing calls and extra calls
    // all count.
    bool operator==(const Heard&) const = default;
};

// The context is the vector given at registration, which therefore has to outlive the
// registration.
void owner(void* context, ULONG_PTR kind, bool flag) { static_cast<std::vector<Heard>*>(context)->push_back({kind, flag}); }

class PowerStateCallbackTest : public ContextTest {};

TEST_F(PowerStateCallbackTest, OwnerHearsAcStatusAndStateLockOnly) {
    std::vector<Heard> heard;
    Wcdl::PowerStateCallback record;
    // teardown takes the address of the owner's pointer so that it can clear it once the record is
    // unregistered.
    Wcdl::PowerStateCallback* pointer = &record;
    record.registerCallback(owner, &heard);
    EXPECT_EQ(hbxos::CallbackObjects::current().registrations(u"\\Callback\\PowerState"), 1u);
    hbxos::PowerManager::acPowerChanged(true);
    // The value 2 reaches the owner as false, so the flag is not simply "nonzero".
    hbxos::PowerManager::notify(PO_CB_AC_STATUS, 2);
    hbxos::PowerManager::systemStateLock(false);
    hbxos::PowerManager::systemStateLock(true);
    // This notification and the two after it must be dropped: seven are sent in all and four
    // arrive.
    hbxos::PowerManager::lidSwitch(true);
    hbxos::PowerManager::notify(PO_CB_SYSTEM_POWER_POLICY, 0);
    hbxos::PowerManager::notify(9, 1);
    EXPECT_EQ(heard, (std::vector<Heard>{{PO_CB_AC_STATUS, true},
                                         {PO_CB_AC_STATUS, false},
                                         {PO_CB_SYSTEM_STATE_LOCK, false},
                                         {PO_CB_SYSTEM_STATE_LOCK, true}}));
    record.teardown(&pointer);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(hbxos::CallbackObjects::current().registrations(u"\\Callback\\PowerState"), 0u);
    hbxos::PowerManager::acPowerChanged(false);
    EXPECT_EQ(heard.size(), 4u);
}

TEST_F(PowerStateCallbackTest, CrashdumpInstanceRegistersNothing) {
    setMode(OperatingMode::CrashdumpHibernate);
    std::vector<Heard> heard;
    Wcdl::PowerStateCallback record;
    Wcdl::PowerStateCallback* pointer = &record;
    record.registerCallback(owner, &heard);
    // The owner is stored even in this mode; only the registration with the kernel is skipped.
    EXPECT_EQ(record.ownerFunction, &owner);
    EXPECT_EQ(record.registration, nullptr);
    record.teardown(&pointer);
    // With nothing registered, teardown leaves the caller's pointer alone, so a null pointer
    // cannot be relied on as the sign that teardown ran in this mode.
    EXPECT_EQ(pointer, &record);
    setMode(OperatingMode::Normal);
    EXPECT_EQ(hbxos::CallbackObjects::current().registrations(u"\\Callback\\PowerState"), 0u);
}

TEST_F(PowerStateCallbackTest, NameIsTheKernelsObject) {
    Wcdl::PowerStateCallback record;
    EXPECT_EQ(std::u16string(record.nameBuffer), u"\\Callback\\PowerState");
    // Length counts bytes without the terminator: 20 UTF-16 characters make 40.
    EXPECT_EQ(record.name.Length, 40);
    // A null context must be tolerated. There is no result to check; the test passes if the call
    // returns.
    Wcdl::PowerStateCallback::callbackFunc(nullptr, reinterpret_cast<PVOID>(PO_CB_AC_STATUS), reinterpret_cast<PVOID>(1));
}

}  // namespace
}  // namespace contexttest
