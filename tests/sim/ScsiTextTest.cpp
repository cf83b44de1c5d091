// CDB text as users type it for `hbxsim scsi`, and the sense data it reads
// back: every accepted form gives the same bytes, every malformed one is
// refused with a message naming what is wrong, and sense of both formats is
// read only within the bytes returned.
#include <gtest/gtest.h>

#include "sim/ScsiText.h"

using hbxsim::parseCdb;
using hbxsim::UsageError;
using Bytes = std::vector<uint8_t>;

TEST(ScsiTextTest, EveryAcceptedSpellingGivesTheSameBytes) {
    const Bytes inquiry = {0x12, 0x01, 0x83, 0x00, 0x60, 0x00};
    for (const char* text : {"12 01 83 00 60 00", "12,01,83,00,60,00", "0x12 0x01 0x83 0x00 0x60 0x00",
                             "120183006000", "  12 1 83 0 60 0  ", "12:01:83:00:60:00", "12 01 83 00 60 00\t"}) {
        EXPECT_EQ(parseCdb(text), inquiry) << text;
    }
    // Each group's own length: 10 (READ CAPACITY), 12 (READ(12)), 16 (SERVICE ACTION IN).
    EXPECT_EQ(parseCdb("25 00 00 00 00 00 00 00 00 00").size(), 10u);
    EXPECT_EQ(parseCdb("a8 00 00 00 00 00 00 00 00 01 00 00").size(), 12u);
    EXPECT_EQ(parseCdb("9e 10 00 00 00 00 00 00 00 00 00 00 00 20 00 00").size(), 16u);
    // Vendor-specific groups take any length from 6 to 16.
    EXPECT_EQ(parseCdb("c0 00 00 00 00 00 00 00").size(), 8u);
}

TEST(ScsiTextTest, MalformedTextIsRefusedSayingWhy) {
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"", "no bytes given"},
        {"   ", "no bytes given"},
        {"12 01 83 00 60", "5 bytes; a CDB has 6 to 16"},
        {"12 01 83 00 60 00 00", "operation code 12 takes a 6-byte CDB, 7 bytes given"},
        {"25 00 00 00 00 00", "operation code 25 takes a 10-byte CDB, 6 bytes given"},
        {"zz 01 83 00 60 00", "'zz' is not a hex byte"},
        {"12 01 83 00 60 0g", "'0g' is not a hex byte"},
        {"12-01-83-00-60-00", "is not a hex byte"},
        {"12 0183 00 60 00", "is more than one byte"},
        {"1201830060000", "odd number of hex digits"},
        {"c0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "17 bytes"},
        {"c00000000000000000000000000000000000", "more than 16 bytes"},
        {"12 01 83 00 60 00 \x1b[2J", "'\\x1b[2J' is not a hex byte"},
    };
    for (const Case& c : cases) {
        try {
            parseCdb(c.text);
            ADD_FAILURE() << "accepted '" << c.text << "'";
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

TEST(ScsiTextTest, HexLinesHoldSixteenBytesEach) {
    Bytes data(20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xF0 + i);
    EXPECT_EQ(hbxsim::hexLines(data),
              "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n00 01 02 03\n");
    EXPECT_EQ(hbxsim::hexLines({}), "");
}

TEST(ScsiTextTest, SenseIsReadWithinTheBytesReturnedInBothFormats) {
    struct Case {
        Bytes sense;
        bool valid;
        uint8_t key, asc, ascq;
    };
    const Case cases[] = {
        {{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x21, 0x00}, true, 5, 0x21, 0},
        {{0xF0, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x01}, true, 6, 0x29, 1},  // valid bit set
        {{0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0}, true, 5, 0x24, 0},
        {{0x70, 0, 0x03}, true, 3, 0, 0},  // cut short: the key only
        {{0x72, 0x0B}, false, 0, 0, 0},
        {{0x00, 0x05, 0x24, 0x00}, false, 0, 0, 0},
        {{}, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto s = hbxsim::summarizeSense(c.sense);
        SCOPED_TRACE(hbxsim::hexBytes(c.sense));
        EXPECT_EQ(s.valid, c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(s.key, c.key);
        EXPECT_EQ(s.asc, c.asc);
        EXPECT_EQ(s.ascq, c.ascq);
    }
    EXPECT_EQ(hbxsim::senseKeyName(5), "ILLEGAL REQUEST");
    EXPECT_EQ(hbxsim::scsiStatusName(2), "CHECK CONDITION");
    EXPECT_EQ(hbxsim::srbStatusName(0x84), "ERROR") << "the autosense bit is not part of the status";
}

// The way a command's data moves is known from its operation code: data given
// the other way, or given to a command that moves none, is refused before
// anything is sent; a command whose CDB decides (VERIFY's byte check) or that
// hbxsim does not know goes as the user says.
TEST(ScsiTextTest, DataGivenAgainstTheCommandsDirectionIsRefused) {
    struct Case {
        const char* cdb;
        bool dataIn;
        bool dataOut;
        const char* says;  // "" = accepted
    };
    const Case cases[] = {
        {"2a 00 00 00 00 00 00 00 01 00", true, false, "WRITE(10) sends data"},
        {"2a 00 00 00 00 00 00 00 01 00", false, true, ""},
        {"8a 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00", true, false, "WRITE(16) sends data"},
        {"28 00 00 00 00 00 00 00 01 00", false, true, "READ(10) returns data"},
        {"28 00 00 00 00 00 00 00 01 00", true, false, ""},
        {"12 00 00 00 24 00", false, true, "INQUIRY returns data"},
        {"15 10 00 00 18 00", true, false, "MODE SELECT(6) sends data"},
        {"42 00 00 00 00 00 00 00 18 00", true, false, "UNMAP sends data"},
        {"00 00 00 00 00 00", true, false, "TEST UNIT READY moves no data"},
        {"35 00 00 00 00 00 00 00 00 00", false, true, "SYNCHRONIZE CACHE(10) moves no data"},
        {"00 00 00 00 00 00", false, false, ""},
        {"2f 02 00 00 00 00 00 00 01 00", false, true, ""},
        {"2f 00 00 00 00 00 00 00 01 00", false, false, ""},
        {"2f 02 00 00 00 00 00 00 01 00", true, false, "VERIFY(10) sends data"},
        {"9e 10 00 00 00 00 00 00 00 00 00 00 00 20 00 00", false, true, "SERVICE ACTION IN(16) returns data"},
        {"c7 00 00 00 00 00 00 00 00 00", true, false, ""},
        {"c7 00 00 00 00 00 00 00 00 00", false, true, ""},
        {"85 08 0e 00 00 00 01 00 00 00 00 00 00 40 ec 00", true, false, ""},
    };
    for (const Case& c : cases) {
        const std::string why = hbxsim::directionMismatch(parseCdb(c.cdb), c.dataIn, c.dataOut);
        if (*c.says == '\0') {
            EXPECT_EQ(why, "") << c.cdb;
        } else {
            EXPECT_EQ(why.rfind(c.says, 0), 0u) << c.cdb << ": " << why;
        }
    }
    EXPECT_EQ(hbxsim::commandInfo(parseCdb("c7 00 00 00 00 00 00 00 00 00")).name, "operation code c7");
}
