// Boot-order repair: the boot manager's load option goes to the head of
// "BootOrder", with the variable's attributes kept; malformed load options end
// the walk instead of reading past them.
#include <cstring>
#include <string>
#include <vector>

#include "ContextFixture.h"
#include "platform/BootOrder.h"

namespace contexttest {
namespace {

// Checks the repair of the firmware's boot order against simulated firmware variables. The helpers
// build load options byte by byte and store them with BootOrder; the code under test then reads
// the order, looks up the option behind each entry and writes the order back with the matching one
// in front. Tests compare the stored order, its attributes and the number of writes. Damaged
// options go straight to the check of a single entry. These are the attributes used unless a test
// gives its own.
constexpr uint32_t kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Copies the characters as two-byte units. Leaving out the terminator serves the malformed case in
// which a description never ends.
std::vector<uint8_t> utf16(const std::u16string& s, bool terminate = true) {
    std::vector<uint8_t> out(s.size() * 2);
    std::memcpy(out.data(), s.data(), out.size());
    if (terminate) out.insert(out.end(), {0, 0});
    return out;
}

// EFI_LOAD_OPTION with a hard-drive node and a file-path node.
std::vector<uint8_t> loadOption(const std::u16string& description, const std::u16string& path) {
    std::vector<uint8_t> nodes;
    // Type 4, subtype 1, length 42, with a zeroed body. It stands before the file path so that a
    // reader has to step over a node by its length.
    std::vector<uint8_t> hd = {4, 1, 42, 0};
    hd.resize(42, 0);
    nodes.insert(nodes.end(), hd.begin(), hd.end());
    auto p = utf16(path);
    // The node length includes its own 4-byte header and the path's terminator.
    // "\EFI\BOOT\BOOTX64.EFI" has 21 characters, so it gives 4 + 22 * 2 = 48, stored low byte
    // first.
    uint16_t len = static_cast<uint16_t>(4 + p.size());
    nodes.insert(nodes.end(), {4, 4, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)});
    nodes.insert(nodes.end(), p.begin(), p.end());
    // The end node closes the list and counts towards the list length stored below.
    nodes.insert(nodes.end(), {0x7F, 0xFF, 4, 0});
    // Four bytes of attributes and two of list length come first, so the description starts at
    // offset 6. The malformed cases rely on this to find the first node.
    std::vector<uint8_t> option = {1, 0, 0, 0, static_cast<uint8_t>(nodes.size()), static_cast<uint8_t>(nodes.size() >> 8)};
    auto d = utf16(description);
    option.insert(option.end(), d.begin(), d.end());
    option.insert(option.end(), nodes.begin(), nodes.end());
    return option;
}

// Builds the name without the formatter under test, so an error there cannot hide itself. The
// highest digit comes first: 0xBEEF gives "BootBEEF".
std::u16string optionName(uint16_t n) {
    static const char16_t* digits = u"0123456789ABCDEF";
    std::u16string s = u"Boot";
    for (int i = 3; i >= 0; --i) s += digits[(n >> (4 * i)) & 0xF];
    return s;
}

class BootOrderTest : public ContextTest {
protected:
    void setOrder(const std::vector<uint16_t>& order, uint32_t attributes = kAttributes) {
        std::vector<uint8_t> bytes(order.size() * 2);
        std::memcpy(bytes.data(), order.data(), bytes.size());
        fw().setVariable(kEfiGlobalVariableGuid, u"BootOrder", bytes, attributes);
    }
    // The variable must exist, as the result is used without a check.
    std::vector<uint16_t> order() {
        auto v = fw().variable(kEfiGlobalVariableGuid, u"BootOrder");
        std::vector<uint16_t> out(v->data.size() / 2);
        std::memcpy(out.data(), v->data.data(), v->data.size());
        return out;
    }
    void setOption(uint16_t n, std::vector<uint8_t> data) {
        fw().setVariable(kEfiGlobalVariableGuid, optionName(n), std::move(data), kAttributes);
    }
    static hbxos::Firmware& fw() { return hbxos::Firmware::current(); }

    // Declared before the object that takes its address, because members are constructed in order
    // of declaration.
    PoolOwner owner{0, machine.createAdapter(64)};
    Wcdl::BootOrder boot{&owner};
};

TEST_F(BootOrderTest, LoadOptionNamesAreUpperCaseHex) {
    // Eight characters and the terminator.
    WCHAR name[9];
    Wcdl::BootOrder::formatLoadOptionName(0x000A, name);
    EXPECT_EQ(std::u16string(name), u"Boot000A");
    Wcdl::BootOrder::formatLoadOptionName(0xBEEF, name);
    EXPECT_EQ(std::u16string(name), u"BootBEEF");
}

TEST_F(BootOrderTest, BootManagerMovesToTheFrontKeepingAttributes) {
    // Drops one attribute from the usual set, so a write that used fixed attributes would be
    // noticed.
    setOrder({0x0001, 0x0002, 0x0003, 0x000A, 0x0004}, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS);
    setOption(0x0001, loadOption(u"UEFI PXE", u"\\EFI\\BOOT\\BOOTX64.EFI"));
    // Entry 2 has the right description with another path, and entry 3 the right path with another
    // description. Only 000A has both, so neither alone may be enough.
    setOption(0x0002, loadOption(u"Windows Boot Manager", u"\\EFI\\Other\\loader.efi"));
    setOption(0x0003, loadOption(u"Shell", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
    setOption(0x000A, loadOption(u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
    EXPECT_EQ(boot.setWindowsBootManagerFirstInBootOrder(), Wcdl::BootOrder::kDone);
    // The chosen entry is moved and not copied, and the others keep their relative order. Entry 4
    // stays although no option was stored for it.
    EXPECT_EQ(order(), (std::vector<uint16_t>{0x000A, 0x0001, 0x0002, 0x0003, 0x0004}));
    EXPECT_EQ(fw().variable(kEfiGlobalVariableGuid, u"BootOrder")->attributes,
              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS);
    // The buffers used for reading the variables have been given back.
    EXPECT_EQ(machine.poolBytesOwnedBy(owner.hwDeviceExtension), 0u);
}

TEST_F(BootOrderTest, AlreadyFirstIsNotWritten) {
    setOrder({0x0007, 0x0001});
    // Description and path differ from the usual spelling in case alone and must still match.
    setOption(0x0007, loadOption(u"WINDOWS BOOT MANAGER", u"\\efi\\MICROSOFT\\boot\\BOOTMGFW.EFI"));
    uint64_t writes = fw().variableWrites();
    EXPECT_EQ(boot.setWindowsBootManagerFirstInBootOrder(), Wcdl::BootOrder::kDone);
    EXPECT_EQ(fw().variableWrites(), writes);
}

TEST_F(BootOrderTest, LongBootOrderIsReadWholeOnTheSecondTry) {
    std::vector<uint16_t> entries;
    // 150 entries make 300 bytes. Only the last, 0x195, has an option behind it, so the walk must
    // pass 149 entries with no variable and still reach the end of the list.
    for (uint16_t i = 0; i < 150; ++i) entries.push_back(static_cast<uint16_t>(0x100 + i));
    setOrder(entries);
    setOption(0x100 + 149, loadOption(u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
    EXPECT_EQ(boot.setWindowsBootManagerFirstInBootOrder(), Wcdl::BootOrder::kDone);
    auto now = order();
    ASSERT_EQ(now.size(), 150u);
    EXPECT_EQ(now[0], 0x100 + 149);
    EXPECT_EQ(now[1], 0x100);
}

TEST_F(BootOrderTest, FailuresLeaveTheOrderUnchanged) {
    // No boot manager anywhere; a missing variable; a refused write.
    setOrder({0x0001});
    // The description fits but the path does not, so no entry qualifies.
    setOption(0x0001, loadOption(u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\other.efi"));
    EXPECT_EQ(boot.setWindowsBootManagerFirstInBootOrder(), Wcdl::BootOrder::kFailed);
    fw().deleteVariable(kEfiGlobalVariableGuid, u"BootOrder");
    EXPECT_EQ(boot.setWindowsBootManagerFirstInBootOrder(), Wcdl::BootOrder::kFailed);
    setOrder({0x0001, 0x0002});
    setOption(0x0002, loadOption(u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
    // Here the match succeeds and the write is what fails; the failure has to reach the caller.
    fw().failSetStatus = STATUS_ACCESS_DENIED;
    EXPECT_EQ(boot.setWindowsBootManagerFirstInBootOrder(), Wcdl::BootOrder::kFailed);
    fw().failSetStatus = 0;
    EXPECT_EQ(order(), (std::vector<uint16_t>{0x0001, 0x0002}));
}

TEST_F(BootOrderTest, MalformedLoadOptionsEndTheWalk) {
    struct Case {
        const char* name;
        std::vector<uint8_t> option;
    };
    auto good = loadOption(u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
    std::vector<Case> cases;
    {
        // A zero-length node before the file path: must not loop for ever.
        auto o = loadOption(u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
        // The description takes 21 * 2 = 42 bytes with its terminator, so the first node starts at
        // 48 and its length field lies at 50 and 51.
        size_t first = 6 + utf16(u"Windows Boot Manager").size();
        o[first + 2] = 0;
        o[first + 3] = 0;
        cases.push_back({"zero-length node", o});
    }
    {
        auto o = good;
        size_t first = 6 + utf16(u"Windows Boot Manager").size();
        o[first + 2] = 3;  // shorter than its own header
        o[first + 3] = 0;
        cases.push_back({"three-byte node", o});
    }
    {
        auto o = good;
        size_t first = 6 + utf16(u"Windows Boot Manager").size();
        // A length of 0x7FFF, while the whole option is 164 bytes long.
        o[first + 2] = 0xFF;  // runs past the data
        o[first + 3] = 0x7F;
        cases.push_back({"node past the end", o});
    }
    {
        auto o = good;
        // Bytes 4 and 5 hold the list length. It becomes 65535 in place of the true 116, while the
        // nodes themselves stay intact.
        o[4] = 0xFF;  // file-path list longer than the option
        o[5] = 0xFF;
        cases.push_back({"list longer than the option", o});
    }
    // One byte short of the fixed fields, so even the list length cannot be read whole.
    cases.push_back({"five bytes", {1, 0, 0, 0, 9}});
    // The text itself stands where the fixed fields belong, and no terminator follows it within
    // the data.
    cases.push_back({"description only", utf16(u"Windows Boot Manager", false)});
    for (const auto& c : cases) {
        setOption(0x0005, c.option);
        EXPECT_FALSE(boot.bootIdContainsBootManager(0x0005)) << c.name;
    }
    // The undamaged option in the same slot is accepted, which shows that the refusals above came
    // from the damage.
    setOption(0x0005, good);
    EXPECT_TRUE(boot.bootIdContainsBootManager(0x0005));
}

TEST_F(BootOrderTest, SecondRequestWhileOneRunsAnswersBusy) {
    setOrder({0x0001, 0x0002});
    setOption(0x0002, loadOption(u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
    ULONG nested = 0;
    PoolOwner otherOwner{0, owner.hwDeviceExtension};
    // A separate object on the same device extension, so the busy state cannot be kept in the
    // BootOrder object itself.
    Wcdl::BootOrder other{&otherOwner};
    // Starts the second request from inside the first one's read of the variable, when the first
    // is certainly under way. Once a non-zero answer is stored, later reads start no more
    // requests.
    fw().onGetVariable = [&](const std::u16string& name) {
        if (name == u"BootOrder" && nested == 0) nested = other.setWindowsBootManagerFirstInBootOrder();
    };
    EXPECT_EQ(boot.setWindowsBootManagerFirstInBootOrder(), Wcdl::BootOrder::kDone);
    // The hook refers to local variables and must be gone before they are; it would also run
    // during the last call below.
    fw().onGetVariable = nullptr;
    EXPECT_EQ(nested, Wcdl::BootOrder::kBusy);
    // And the flag is clear afterwards.
    EXPECT_EQ(boot.setWindowsBootManagerFirstInBootOrder(), Wcdl::BootOrder::kDone);
}

}  // namespace
}  // namespace contexttest
