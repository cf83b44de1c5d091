// Writing registry values through an open key (ZwSetValueKey): the rights the
// key was opened with decide, the value replaces any earlier one, and a handle
// that names no key is refused.
#include <gtest/gtest.h>

#include "nt/registry.h"
#include "os/MachineFixture.h"
#include "os/registry/Registry.h"

namespace {

// Runs one DWORD write against a key opened with four different access masks. The open helper
// yields a handle carrying the requested rights, the set helper writes through it, and the result
// is read back from the Registry object rather than through the handle. Opening succeeds for all
// four masks, so a missing right shows only when the write is tried.
class RegistryWriteTest : public MachineTest {
protected:
    static constexpr const char* kKey = "\\Registry\\Machine\\System\\Test\\Scheme";
    NTSTATUS open(ACCESS_MASK access, HANDLE* key) {
        std::u16string path(kKey, kKey + std::char_traits<char>::length(kKey));
        // Lengths in a UNICODE_STRING are bytes, hence twice the character count. The struct only
        // points into path, so path has to live until ZwOpenKey returns.
        UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                            reinterpret_cast<WCHAR*>(path.data())};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        return ZwOpenKey(key, access, &oa);
    }
    static NTSTATUS set(HANDLE key, ULONG value) {
        std::u16string n = u"ACSettingIndex";
        UNICODE_STRING name{static_cast<USHORT>(n.size() * 2), static_cast<USHORT>(n.size() * 2),
                            reinterpret_cast<WCHAR*>(n.data())};
        return ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof value);
    }
};

TEST_F(RegistryWriteTest, TheKeysRightsDecideAndTheValueIsReplaced) {
    auto& reg = hbxos::Registry::current();
    reg.createKey(kKey);
    struct Row {
        ACCESS_MASK access;
        NTSTATUS status;
    } rows[] = {{KEY_READ, STATUS_ACCESS_DENIED},
                {KEY_SET_VALUE, STATUS_SUCCESS},
                {GENERIC_WRITE | KEY_QUERY_VALUE, STATUS_SUCCESS},
                {GENERIC_ALL, STATUS_SUCCESS}};
    ULONG written = 0;
    for (const Row& r : rows) {
        HANDLE key = nullptr;
        ASSERT_EQ(open(r.access, &key), STATUS_SUCCESS);
        // The four rows write 100, 100, 101 and 102: written stays 0 after the refused row, and
        // afterwards a new number shows that the old value was replaced.
        EXPECT_EQ(set(key, 100 + written), r.status) << std::hex << r.access;
        if (r.status == STATUS_SUCCESS) {
            // The value was set as ACSettingIndex, so this lookup also shows that case is ignored.
            EXPECT_EQ(reg.dword(kKey, "acsettingindex"), std::optional<uint32_t>(100 + written));
            ++written;
        }
        ZwClose(key);
    }
    EXPECT_EQ(reg.values(kKey).size(), 1u) << "one value, replaced";
    EXPECT_EQ(set(reinterpret_cast<HANDLE>(uintptr_t{0x7777}), 1), STATUS_INVALID_HANDLE);
}

}  // namespace
