// The stand-in firmware keeps the promises the UEFI standard makes to a
// caller; the tools' tests are only as good as these.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os/uefi/UefiFirmware.h"

namespace {

// Drives the simulated firmware through the service tables a UEFI program would call, checking
// both the status codes and the values written back through pointers. The fixture holds one
// firmware object, and gtest builds a new fixture for each test, so handles, variables, pool
// blocks and typed keys do not carry over. Within a test the order of calls matters, because later
// expectations rest on the state that earlier calls left behind.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kGuidA only in the last byte, 9 against 8, so a comparison that stopped short would
// confuse the two.
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

class Firmware : public ::testing::Test {
protected:
    // Must stay declared before bs, whose initializer calls into it; members are initialized in
    // declaration order.
    efisim::UefiFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.bootServices();
    // Only the addresses of these ints matter: they stand in as interface pointers, and distinct
    // addresses show which installation a lookup returned.
    int a1 = 0;
    int a2 = 0;
    int b1 = 0;

    // A null handle asks the firmware to create one, which it writes into the local copy that is
    // returned; a non-null handle gains another protocol. EXPECT is used because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    EFI_HANDLE install(const EFI_GUID& guid, void* interface, EFI_HANDLE on = nullptr)
    {
        EXPECT_EQ(bs->InstallProtocolInterface(&on, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
        return on;
    }
};

TEST_F(Firmware, HandleSearchesAnswerInInstallOrderAndSizeTheirBuffers)
{
    const EFI_HANDLE h1 = install(kGuidA, &a1);
    const EFI_HANDLE h2 = install(kGuidB, &b1);
    const EFI_HANDLE h3 = install(kGuidA, &a2);
    // Now h3 carries both protocols, so it must turn up in searches for either GUID.
    install(kGuidB, &b1, h3);

    // Room for one handle while two match: the first call fails but raises size to two handles,
    // and the second call succeeds with that same size.
    UINTN size = sizeof(EFI_HANDLE);
    EFI_HANDLE buffer[4] = {};
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(buffer[0], h1);
    EXPECT_EQ(buffer[1], h3);

    UINTN count = 0;
    EFI_HANDLE* found = nullptr;
    EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kGuidB, nullptr, &count, &found), EFI_SUCCESS);
    // Stops the test before found is indexed with too few entries.
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(found[0], h2);
    EXPECT_EQ(found[1], h3);
    EXPECT_EQ(bs->FreePool(found), EFI_SUCCESS);

    constexpr EFI_GUID kNone = {0x99, 0, 0, {}};
    EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kNone, nullptr, &count, &found), EFI_NOT_FOUND);
    void* interface = &a1;
    EXPECT_EQ(bs->LocateProtocol(&kNone, nullptr, &interface), EFI_NOT_FOUND);
    EXPECT_EQ(bs->LocateProtocol(&kGuidB, nullptr, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, &b1);
    // The handle is valid but lacks this protocol, hence unsupported rather than not found.
    EXPECT_EQ(bs->HandleProtocol(h1, &kGuidB, &interface), EFI_UNSUPPORTED);
    EXPECT_EQ(bs->HandleProtocol(h3, &kGuidA, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, &a2);
    // A second interface of one protocol on one handle is refused.
    EFI_HANDLE again = h1;
    EXPECT_EQ(bs->InstallProtocolInterface(&again, &kGuidA, EFI_NATIVE_INTERFACE, &a2), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.poolBlocksInUse(), 0u);
}

TEST_F(Firmware, OpenRecordsFollowOpensAndCloses)
{
    const EFI_HANDLE device = install(kGuidA, &a1);
    const EFI_HANDLE agent = install(kGuidB, &b1);
    const EFI_HANDLE other = install(kGuidB, &a2);
    void* interface = nullptr;

    struct Step {
        EFI_HANDLE agent;
        UINT32 attributes;
        EFI_STATUS status;
    };
    // The rows run in order against one device and build on each other: the second BY_DRIVER open
    // by agent and the one by other fail only because the first is still held.
    const Step steps[] = {
        {agent, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, EFI_SUCCESS},
        {agent, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, EFI_SUCCESS},  // counted, not repeated
        {agent, EFI_OPEN_PROTOCOL_TEST_PROTOCOL, EFI_SUCCESS},       // leaves no record
        {agent, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_SUCCESS},
        {agent, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ALREADY_STARTED},
        {other, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED},
        {other, 0x40, EFI_INVALID_PARAMETER},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(bs->OpenProtocol(device, &kGuidA, &interface, s.agent, device, s.attributes), s.status)
            << s.attributes;
    }
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    ASSERT_EQ(bs->OpenProtocolInformation(device, &kGuidA, &entries, &count), EFI_SUCCESS);
    // Seven opens leave two records: two BY_HANDLE_PROTOCOL opens merge into one with count 2, the
    // BY_DRIVER open adds another, and the test open and three refusals add none.
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(entries[0].AgentHandle, agent);
    EXPECT_EQ(entries[0].Attributes, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
    EXPECT_EQ(entries[0].OpenCount, 2u);
    EXPECT_EQ(entries[1].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
    bs->FreePool(entries);

    // An interface in use may not be taken away.
    EXPECT_EQ(bs->UninstallProtocolInterface(device, &kGuidA, &a1), EFI_ACCESS_DENIED);
    // One close drops every record for this agent and controller, even the one with count 2, so
    // the repeat finds nothing.
    EXPECT_EQ(bs->CloseProtocol(device, &kGuidA, agent, device), EFI_SUCCESS);
    EXPECT_EQ(bs->CloseProtocol(device, &kGuidA, agent, device), EFI_NOT_FOUND);
    EXPECT_EQ(bs->UninstallProtocolInterface(device, &kGuidA, &a1), EFI_SUCCESS);
    // Its last protocol gone, the handle is gone too.
    EXPECT_FALSE(fw.handleExists(device));
    EXPECT_EQ(bs->OpenProtocol(device, &kGuidA, &interface, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.poolBlocksInUse(), 0u);
}

TEST_F(Firmware, GetVariableSaysHowMuchRoomItNeeds)
{
    fw.setVariable(u"HbxJoxV", kGuidA, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 2, 3, 4, 5});
    EFI_RUNTIME_SERVICES* rt = fw.systemTable()->RuntimeServices;
    UINT8 data[8] = {};
    // Two bytes are too few for the five stored; the failed call sets size to 5 and leaves data
    // untouched, so the retry can reuse both.
    UINTN size = 2;
    UINT32 attributes = 0;
    EXPECT_EQ(rt->GetVariable(u"HbxJoxV", &kGuidA, &attributes, &size, data), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(rt->GetVariable(u"HbxJoxV", &kGuidA, &attributes, &size, data), EFI_SUCCESS);
    EXPECT_EQ(data[4], 5);
    EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
    // Name and GUID must both match in full; a shortened name is a different variable.
    EXPECT_EQ(rt->GetVariable(u"HbxJoxV", &kGuidB, &attributes, &size, data), EFI_NOT_FOUND);
    EXPECT_EQ(rt->GetVariable(u"HbxJox", &kGuidA, &attributes, &size, data), EFI_NOT_FOUND);
    // Zero size with no attributes deletes the variable.
    EXPECT_EQ(rt->SetVariable(u"HbxJoxV", &kGuidA, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(rt->GetVariable(u"HbxJoxV", &kGuidA, &attributes, &size, data), EFI_NOT_FOUND);
}

TEST_F(Firmware, PoolCatchesBadFreesAndInjectedFailures)
{
    void* first = nullptr;
    void* second = nullptr;
    // Counts from here: the second allocation fails, once only, and the third succeeds.
    fw.failAllocation(2);
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &first), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &second), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &second), EFI_SUCCESS);
    EXPECT_EQ(fw.poolBlocksInUse(), 2u);
    EXPECT_EQ(bs->FreePool(first), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(first), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.badFrees(), 1u);
    bs->FreePool(second);

    EFI_PHYSICAL_ADDRESS pages = 0;
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
    EXPECT_EQ(pages % 4096, 0u);
    // The page count must equal the allocated one; a refused partial free leaves the block whole
    // for the next call.
    EXPECT_EQ(bs->FreePages(pages, 1), EFI_NOT_FOUND);
    EXPECT_EQ(bs->FreePages(pages, 2), EFI_SUCCESS);

    bs->Stall(1500);
    EXPECT_EQ(fw.stalledMicroseconds(), 1500u);
}

TEST_F(Firmware, ConfigurationTablesAreAddedReplacedAndRemovedByGuid)
{
    EFI_SYSTEM_TABLE* st = fw.systemTable();
    EXPECT_EQ(st->NumberOfTableEntries, 0u);
    // A null table means removal, and there is nothing to remove yet.
    EXPECT_EQ(bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(bs->InstallConfigurationTable(&kGuidA, &a1), EFI_SUCCESS);
    EXPECT_EQ(bs->InstallConfigurationTable(&kGuidB, &b1), EFI_SUCCESS);
    // Replacing keeps the entry's position, so kGuidA stays at index 0 and the count at 2.
    EXPECT_EQ(bs->InstallConfigurationTable(&kGuidA, &a2), EFI_SUCCESS);
    ASSERT_EQ(st->NumberOfTableEntries, 2u);
    EXPECT_TRUE(efiGuidEqual(st->ConfigurationTable[0].VendorGuid, kGuidA));
    EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &a2);
    // Removal closes the gap: kGuidB's entry moves to index 0.
    EXPECT_EQ(bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS);
    ASSERT_EQ(st->NumberOfTableEntries, 1u);
    EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &b1);
}

TEST_F(Firmware, KeyEventIsSignalledOnlyWhileKeysWait)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = fw.systemTable()->ConIn;
    // Starts at a value the call would not produce, so the later 0 proves that index was written.
    UINTN index = 9;
    // With no key waiting the call returns not ready instead of blocking, which would hang the
    // test.
    EXPECT_EQ(bs->WaitForEvent(1, &in->WaitForKey, &index), EFI_NOT_READY);
    fw.typeKeys("a");
    // Checking and waiting leave the key queued; only ReadKeyStroke takes it, so a second read
    // finds none.
    EXPECT_EQ(bs->CheckEvent(in->WaitForKey), EFI_SUCCESS);
    EXPECT_EQ(bs->WaitForEvent(1, &in->WaitForKey, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'a');
    EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
}

}  // namespace
