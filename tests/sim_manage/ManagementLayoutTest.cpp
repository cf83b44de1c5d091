// The management client's byte layouts: a raw attribute request as the RAID
// port layer reads it (every word at its offset), its reply read through its
// own bounds, the record layout of a get of all fields (cross-checked with the
// record offsets the CSMI RAID requests read), and the CSMI structures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/Management.h"

namespace {

using namespace hbxsim;

uint32_t at32(const std::vector<uint8_t>& b, size_t offset) {
    uint32_t v;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}
void put32(std::vector<uint8_t>& b, size_t offset, uint32_t v) { std::memcpy(b.data() + offset, &v, 4); }
void put16(std::vector<uint8_t>& b, size_t offset, uint16_t v) { std::memcpy(b.data() + offset, &v, 2); }

TEST(ManagementLayoutTest, ARawAttributeRequestCarriesEveryWordAtItsOffset) {
    AttributeRequest set;
    set.objectType = 16;
    set.selector = {3, {7, 1, 2}, 0x55AA55AA};
    set.fieldId = 130;
    set.set = true;
    set.data = nameField("Data");
    const std::vector<uint8_t> b = encodeAttributeRequest(set, 45);
    ASSERT_EQ(b.size(), 80u + 16u);
    EXPECT_EQ(at32(b, 0), 28u);  // HeaderLength
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 4), 8), "TavixRdp");
    EXPECT_EQ(at32(b, 12), 45u);          // Timeout
    EXPECT_EQ(at32(b, 16), 0xC3512010u);  // ControlCode
    EXPECT_EQ(at32(b, 20), 0u);           // ReturnCode
    EXPECT_EQ(at32(b, 24), 52u + 16u);    // Length: the words after the header and the data
    const std::pair<size_t, uint32_t> words[] = {
        {28, 0}, {32, 16}, {36, 3}, {40, 7}, {44, 1}, {48, 2}, {52, 0}, {56, 0x55AA55AA},
        {60, 130}, {64, 1}, {68, 52}, {72, 16}, {76, 0},
    };
    for (auto [offset, value] : words) EXPECT_EQ(at32(b, offset), value) << "offset " << offset;
    EXPECT_EQ(std::memcmp(b.data() + 80, "Data\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);

    // A get of all fields: direction 0, field id all ones, room for the record.
    AttributeRequest get;
    get.objectType = attr::kVolume;
    get.data.resize(AttributeRecord::recordBytes(attr::kVolume));
    const std::vector<uint8_t> g = encodeAttributeRequest(get);
    EXPECT_EQ(g.size(), 80u + 132u);
    EXPECT_EQ(at32(g, 60), 0xFFFFFFFFu);
    EXPECT_EQ(at32(g, 64), 0u);
    EXPECT_EQ(at32(g, 72), 132u);
    EXPECT_EQ(at32(g, 24), 52u + 132u);
}

TEST(ManagementLayoutTest, AReplyIsReadWithinItsOwnBounds) {
    std::vector<uint8_t> reply = encodeAttributeRequest({attr::kConfigManager, {}, 37, false, std::vector<uint8_t>(4)});
    put32(reply, 76, 0);
    put32(reply, 80, 7);
    AttributeReply r = decodeAttributeReply(reply.data(), reply.size(), 4);
    ASSERT_TRUE(r.wellFormed) << r.problem;
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{7, 0, 0, 0}));

    struct Case {
        const char* what;
        size_t bytes;
        uint32_t claimed;
        uint32_t sent;
        bool wellFormed;
    };
    const Case cases[] = {
        {"shorter than the words", 79, 4, 4, false},
        {"claims more than was sent", 84, 8, 4, false},
        {"claims more than it holds", 82, 4, 4, false},
        {"returns less than was sent", 82, 2, 4, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = reply;
        put32(b, 72, c.claimed);
        b.resize(c.bytes);
        AttributeReply d = decodeAttributeReply(b.data(), b.size(), c.sent);
        EXPECT_EQ(d.wellFormed, c.wellFormed) << c.what;
        if (d.wellFormed) {
            EXPECT_EQ(d.data.size(), c.claimed) << c.what;
        }
    }
    // The engine's refusal is its status word.
    put32(reply, 76, 3);
    EXPECT_EQ(decodeAttributeReply(reply.data(), reply.size(), 4).status, 3u);
}

// A get of all fields lays the values out by the fields' sizes; the offsets the CSMI RAID
// requests read of the same records (volume: level 24, capacity 32, strip 36, members 40,
// state text 44, array 96; disk: array 140; volume state: progress 104) must agree.
TEST(ManagementLayoutTest, RecordLayoutsAgreeWithTheOffsetsOtherReadersUse) {
    EXPECT_EQ(AttributeRecord::recordBytes(attr::kConfigManager), 224u);
    EXPECT_EQ(AttributeRecord::recordBytes(attr::kVolume), 132u);
    EXPECT_EQ(AttributeRecord::recordBytes(attr::kDisk), 192u);
    EXPECT_EQ(AttributeRecord::recordBytes(attr::kCreation), 44u);
    EXPECT_EQ(AttributeRecord::recordBytes(attr::kArray), 48u);
    EXPECT_EQ(AttributeRecord::recordBytes(attr::kErrorLog), 24u);
    EXPECT_EQ(AttributeRecord::recordBytes(attr::kVolumeState), 168u);
    EXPECT_EQ(AttributeRecord::recordBytes(attr::kMap), 44u);
    EXPECT_EQ(AttributeRecord::recordBytes(attr::kMapMember), 52u);
    EXPECT_EQ(AttributeRecord::fieldSize(attr::kConfigManager, 38), 128u);
    EXPECT_EQ(AttributeRecord::fieldSize(attr::kDisk, 124), 8u);
    EXPECT_EQ(AttributeRecord::fieldSize(attr::kDisk, 128), 0u);

    std::vector<uint8_t> volume(132, 0);
    put32(volume, 24, 5);
    put32(volume, 32, 4096);
    put32(volume, 36, 64);
    put32(volume, 40, 3);
    std::memcpy(volume.data() + 44, "Normal", 6);
    put32(volume, 96, 2);
    std::memcpy(volume.data() + 4, "SixteenCharsName", 16);  // a full name has no terminator
    const AttributeRecord v(attr::kVolume, volume);
    EXPECT_EQ(v.u32(68), 5u);
    EXPECT_EQ(v.u32(70), 4096u);
    EXPECT_EQ(v.u32(71), 64u);
    EXPECT_EQ(v.u32(72), 3u);
    EXPECT_EQ(v.text(73), "Normal");
    EXPECT_EQ(v.u32(79), 2u);
    EXPECT_EQ(v.text(66), "SixteenCharsName");

    std::vector<uint8_t> disk(192, 0);
    put32(disk, 140, 0xFFFFFFFF);
    put32(disk, 48, 0x52);
    EXPECT_EQ(AttributeRecord(attr::kDisk, disk).u32(116), 0xFFFFFFFFu);
    EXPECT_EQ(AttributeRecord(attr::kDisk, disk).u32(103), 0x52u);
    std::vector<uint8_t> state(168, 0);
    put32(state, 104, 45);
    EXPECT_EQ(AttributeRecord(attr::kVolumeState, state).u32(425), 45u);

    // The error-log entry's six fields: 8, 1, 1, 2, 4 and 4 bytes after the record size.
    std::vector<uint8_t> entry(24, 0);
    entry[4] = 0x11;
    entry[12] = 255;
    entry[13] = 1;
    put16(entry, 14, 0x0203);
    put32(entry, 16, 0x00ABCD05);
    const AttributeRecord e(attr::kErrorLog, entry);
    EXPECT_EQ(e.u64(386), 0x11u);
    EXPECT_EQ(e.u32(387), 255u);
    EXPECT_EQ(e.u32(388), 1u);
    EXPECT_EQ(e.u32(389), 0x0203u);
    EXPECT_EQ(e.u32(390), 0x00ABCD05u);

    // A record cut short reads as zero past its end, never beyond it.
    const AttributeRecord cut(attr::kVolume, std::vector<uint8_t>(30, 0xFF));
    EXPECT_EQ(cut.u32(70), 0u);
    EXPECT_EQ(cut.text(73), "");
}

TEST(ManagementLayoutTest, CsmiRequestsAndRepliesFollowTheCsmiStructures) {
    std::vector<uint8_t> info = encodeCsmiRequest(csmi::kDriverInfo);
    ASSERT_EQ(info.size(), 28u + 176u);
    EXPECT_EQ(std::memcmp(info.data() + 4, "CSMIALL\0", 8), 0);
    EXPECT_EQ(at32(info, 16), 1u);
    EXPECT_EQ(at32(info, 24), 176u);
    std::vector<uint8_t> config = encodeCsmiRequest(csmi::kControllerConfig);
    ASSERT_EQ(config.size(), 28u + 180u);
    EXPECT_EQ(at32(config, 16), 2u);
    EXPECT_EQ(at32(config, 24), 180u);

    std::memcpy(info.data() + 28, "hbxvol21", 8);
    std::memcpy(info.data() + 109, "Tavix(R) Hobrix ", 16);
    put16(info, 190, 21);
    put16(info, 196, 0x409);
    put16(info, 200, 81);
    auto driver = decodeCsmiDriverInfo(info.data(), info.size());
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->name, "hbxvol21");
    EXPECT_EQ(driver->description, "Tavix(R) Hobrix ");
    EXPECT_EQ(driver->major, 21);
    EXPECT_EQ(driver->release, 0x409);
    EXPECT_EQ(driver->csmiMinor, 81);
    EXPECT_FALSE(decodeCsmiDriverInfo(info.data(), 28 + 173));

    put32(config, 28 + 4, 0xFE000000);
    put32(config, 28 + 12, 0x4A0B);
    put16(config, 28 + 16, 0xFFFF);
    config[28 + 18] = 5;
    config[28 + 19] = 3;
    config[28 + 20] = 0;
    config[28 + 21] = 23;
    config[28 + 22] = 0;
    put16(config, 28 + 134, 21);
    put32(config, 28 + 152, 8);
    auto controller = decodeCsmiControllerConfig(config.data(), config.size());
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->baseMemoryAddress, 0xFE000000u);
    EXPECT_EQ(controller->boardId, 0x4A0Bu);
    EXPECT_EQ(controller->slotNumber, 0xFFFF);
    EXPECT_EQ(controller->controllerClass, 5);
    EXPECT_EQ(controller->ioBusType, 3);
    EXPECT_EQ(controller->device, 23);
    EXPECT_EQ(controller->revision[0], 21);
    EXPECT_EQ(controller->controllerFlags, 8u);
    EXPECT_FALSE(decodeCsmiControllerConfig(config.data(), 28 + 171));
}

}  // namespace
