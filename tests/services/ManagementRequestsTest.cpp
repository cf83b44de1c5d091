/*
 * Feeds hand-built SRBs and byte images to the management-request, SCSI and text routines and
 * compares the fields, pointers or strings that come out. Where a size limit matters, the input
 * sits in a guarded buffer of exactly the stated length, so an overrun ends the test program
 * instead of passing unnoticed. Tables hold the cases that differ only in their values; loops over
 * the length cover requests too short for their form. Results are often preceded by a sentinel
 * such as 0xAA, 0xCC or a pending status, which tells a written field from an untouched one. The
 * tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IoctlRequest.h"
#include "platform/ManagementRequests.h"

using services_test::IoctlRequest;

namespace {

// The harness itself: one byte past a buffer is not there.
TEST(GuardedBufferDeathTest, ByteAfterTheBufferFaults) {
    // The threadsafe style starts the test binary anew for the dying statement, so the child does
    // not inherit a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hbxos::GuardedBuffer buf(64);
    // Writing the last valid byte first shows that the fault below comes from the boundary itself
    // and not from a buffer that is unusable as a whole.
    buf.data()[63] = 1;
    // The read goes through a volatile variable because a plain unused load could be optimised
    // away, and then nothing would fault.
    EXPECT_DEATH(
        {
            volatile uint8_t x = buf.data()[64];
            (void)x;
        },
        "");
}

// Both are counts, so the highest valid path is 3 and the highest valid target is 7. The AtLimit
// rows below use exactly 4 and 8.
constexpr ULONG kPaths = 4;
constexpr ULONG kTargets = 8;

// One request and its expected outcome. Where a form takes its address from returnCode, the bytes
// are path, target and lun from bit 16 downwards: 0x00030201 means path 3, target 2, lun 1.
struct AddressCase {
    const char* name;
    const char* signature;
    ULONG controlCode;
    ULONG returnCode;
    UCHAR payload[3];  // bytes 29-31 or 32-34 where the form uses them
    bool expected;
    UCHAR status;  // SRB status when not expected
    // Compared when the call succeeds or refuses an invalid path or target; for other refusals
    // these values are not looked at.
    UCHAR path, target, lun;
    // Expected header ReturnCode after the call. It differs by form: some keep the incoming value,
    // others replace it with 0xFFFFFFFF once the address has been taken from it.
    ULONG returnCodeAfter;
};

class ResolveAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ResolveAddress, TakesTheAddressTheSignatureNames) {
    const AddressCase& c = GetParam();
    // The 28-byte header plus a Length of 100 gives the 128-byte transfer, so size is no reason
    // for refusal in these rows.
    IoctlRequest r(128, c.signature, c.controlCode, 100, c.returnCode);
    // The SRB starts at 1/1/0. A row that expects 1, 1, 0 together with a different address in the
    // request therefore proves that the SRB's own address was kept.
    r.srb.PathId = 1;
    r.srb.TargetId = 1;
    r.srb.Lun = 0;
    // Seven characters are enough, since the eighth signature byte is a NUL. Payload bytes are
    // written for all forms, including those that ignore them.
    if (std::strncmp(c.signature, "CSMISAS", 7) == 0) {
        r.data()[32] = c.payload[0];
        r.data()[33] = c.payload[1];
        r.data()[34] = c.payload[2];
    } else {
        r.data()[29] = c.payload[0];
        r.data()[30] = c.payload[1];
        r.data()[31] = c.payload[2];
    }
    // Success must leave the status alone, because the request still has to be carried out;
    // PENDING makes an unwanted write visible.
    r.srb.SrbStatus = SRB_STATUS_PENDING;
    EXPECT_EQ(resolveIoctlTargetAddress(&r.srb, kPaths, kTargets, false), c.expected);
    if (c.expected) {
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_PENDING);
    } else {
        EXPECT_EQ(r.srb.SrbStatus, c.status);
    }
    // A refused path or target is still stored in the SRB: CstPathAtLimit fails with PathId 4 and
    // TargetId 3 already set.
    if (c.expected || c.status == SRB_STATUS_INVALID_PATH_ID || c.status == SRB_STATUS_INVALID_TARGET_ID) {
        EXPECT_EQ(r.srb.PathId, c.path);
        EXPECT_EQ(r.srb.TargetId, c.target);
        EXPECT_EQ(r.srb.Lun, c.lun);
    }
    EXPECT_EQ(r.header()->ReturnCode, c.returnCodeAfter);
}

// NvmAddressed carries 0x00030303 in ReturnCode but resolves to 2/6/0, so for that control code
// the payload wins; NvmOtherCode, with another code, uses ReturnCode. For SCSIDISK the top byte
// must be 0x86: 0x86030200 gives path 3 and target 2, while 0x85030200 is ignored. Its
// out-of-range path 9 is ignored too and does not fail the call. CsmiSasLunNonZero is refused with
// SRB status SUCCESS and the error in ReturnCode, 2002. The name field becomes the test name, so
// it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Signatures, ResolveAddress,
    ::testing::Values(
        AddressCase{"CstPath2Target3", "TavixCST", 1, 0x00020300, {}, true, 0, 2, 3, 0, 0x00020300},
        AddressCase{"CstPathAtLimit", "TavixCST", 1, 0x00040300, {}, false, SRB_STATUS_INVALID_PATH_ID, 4, 3, 0,
                    0x00040300},
        AddressCase{"CstTargetAtLimit", "TavixCST", 1, 0x00010800, {}, false, SRB_STATUS_INVALID_TARGET_ID, 1, 8, 0,
                    0x00010800},
        AddressCase{"AtaFromReturnCode", "TavixATA", 7, 0x00030201, {}, true, 0, 3, 2, 1, 0xFFFFFFFF},
        AddressCase{"RmpFromReturnCode", "TavixRmp", 7, 0x00000500, {}, true, 0, 0, 5, 0, 0xFFFFFFFF},
        AddressCase{"NvmOtherCode", "TavixNvm", 0xF0002800, 0x00010100, {}, true, 0, 1, 1, 0, 0xFFFFFFFF},
        AddressCase{"NvmeMini", "NvmeMini", 3, 0x00020000, {}, true, 0, 2, 0, 0, 0xFFFFFFFF},
        AddressCase{"NvmAddressed", "TavixNvm", 0xF0002808, 0x00030303, {2, 6, 0}, true, 0, 2, 6, 0, 0x00030303},
        AddressCase{"FwAddressed", "TavixFw ", 0xF0000040, 0, {3, 7, 1}, true, 0, 3, 7, 1, 0},
        AddressCase{"CsmiSasInRange", "CSMISAS\0", 25, 0, {0, 4, 1}, true, 0, 1, 4, 0, 0},
        AddressCase{"CsmiSasLunNonZero", "CSMISAS\0", 25, 0, {1, 4, 1}, false, SRB_STATUS_SUCCESS, 0, 0, 0, 2002},
        AddressCase{"CsmiSasOtherCodeKeepsOwn", "CSMISAS\0", 24, 0, {1, 4, 9}, true, 0, 1, 1, 0, 0},
        AddressCase{"ScsiDiskTagged", "SCSIDISK", 0x1B0501, 0x86030200, {}, true, 0, 3, 2, 0, 0x86030200},
        AddressCase{"ScsiDiskUntaggedKeepsOwn", "SCSIDISK", 0x1B0501, 0x85030200, {}, true, 0, 1, 1, 0, 0x85030200},
        AddressCase{"ScsiDiskOutOfRangeKeepsOwn", "SCSIDISK", 0x1B0501, 0x86090200, {}, true, 0, 1, 1, 0,
                    0x86090200},
        AddressCase{"OtherSignatureKeepsOwn", "TavixRdp", 1, 0x00030000, {}, true, 0, 1, 1, 0, 0x00030000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveAddressHeader, RefusesMissingOrMalformedHeaders) {
    // A zeroed SRB has no data buffer, which is reported as ERROR; a buffer that is merely too
    // small or malformed gives INVALID_REQUEST below.
    SCSI_REQUEST_BLOCK srb{};
    EXPECT_FALSE(resolveIoctlTargetAddress(nullptr, kPaths, kTargets, false));
    EXPECT_FALSE(resolveIoctlTargetAddress(&srb, kPaths, kTargets, false));
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_ERROR);

    // 27 bytes is one short of the header, and the ReturnCode holds a valid address, so only the
    // size can cause the refusal.
    IoctlRequest shortOne(27, "TavixCST", 1, 0, 0x00010100);
    EXPECT_FALSE(resolveIoctlTargetAddress(&shortOne.srb, kPaths, kTargets, false));
    EXPECT_EQ(shortOne.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);

    // The buffer is large enough here; the declared HeaderLength of 24 instead of 28 is what gets
    // it refused.
    IoctlRequest badHeader(64, "TavixCST", 1, 0, 0x00010100, 24);
    EXPECT_FALSE(resolveIoctlTargetAddress(&badHeader.srb, kPaths, kTargets, false));
    EXPECT_EQ(badHeader.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
}

TEST(ResolveAddressHeader, ScsiDiskFlagKeepsTheSrbsOwnAddress) {
    IoctlRequest r(64, "SCSIDISK", 0x1B0501, 0, 0x86030200);
    r.srb.PathId = 1;
    r.srb.TargetId = 2;
    // With the last argument true, the tagged ReturnCode, which would otherwise select path 3, is
    // not applied and PathId stays 1.
    EXPECT_TRUE(resolveIoctlTargetAddress(&r.srb, kPaths, kTargets, true));
    EXPECT_EQ(r.srb.PathId, 1);
    EXPECT_EQ(r.srb.TargetId, 2);
}

// Every length from 0 to beyond what any form reads: nothing past the buffer is
// touched (the guard page would fault), and forms whose payload does not fit
// are refused.
TEST(ResolveAddressHostile, NeverReadsOrWritesPastTheTransferLength) {
    // needs is the transfer length below which the form must be refused: 28 for those that read
    // only the header, 32 when address bytes 29 to 31 are read, and 73 for the CSMISAS request.
    struct Form {
        const char* signature;
        ULONG controlCode;
        ULONG needs;
    };
    const Form forms[] = {{"TavixCST", 1, 28},          {"TavixATA", 1, 28},   {"TavixNvm", 0xF0002808, 32},
                          {"TavixFw ", 0xF0000040, 32}, {"CSMISAS\0", 25, 73}, {"SCSIDISK", 1, 28},
                          {"NvmeMini", 1, 28},          {"TavixRmp", 1, 28},   {"CSMIALL\0", 1, 28}};
    for (const Form& f : forms) {
        for (ULONG length = 0; length <= 80; ++length) {
            // ReturnCode 0x00010100 means path 1, target 1, both in range, so a short request
            // cannot be turned down for its address instead of its size.
            IoctlRequest r(length, f.signature, f.controlCode, 0, 0x00010100);
            r.srb.SrbStatus = SRB_STATUS_PENDING;
            bool ok = resolveIoctlTargetAddress(&r.srb, kPaths, kTargets, false);
            // From needs upwards the result is left unchecked; there the guard page is the only
            // judge.
            if (length < f.needs) {
                EXPECT_FALSE(ok) << f.signature << " length " << length;
                EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST) << f.signature << " length " << length;
            }
        }
    }
}

TEST(NvmPassThroughRequest, FillsTheHeaderAndAddress) {
    // The 0xEE fill proves that zero fields such as ReturnCode are really written. The finished
    // request describes 28 + 648 = 676 bytes but buf has 300, so the call may fill in only the
    // front part and must not clear the whole request.
    std::vector<uint8_t> buf(300, 0xEE);
    EXPECT_EQ(initNvmPassThroughRequest(buf.data(), 0x00030201, 512), 0x01);
    SRB_IO_CONTROL h;
    std::memcpy(&h, buf.data(), sizeof(h));
    EXPECT_EQ(h.HeaderLength, 28u);
    EXPECT_EQ(std::memcmp(h.Signature, "TavixNvm", 8), 0);
    EXPECT_EQ(h.Timeout, 10u);
    EXPECT_EQ(h.ControlCode, 0xF0002808u);
    EXPECT_EQ(h.ReturnCode, 0u);
    // 648 is 136 bytes of parameters plus the 512 data bytes; the header's own 28 bytes are not
    // counted.
    EXPECT_EQ(h.Length, 648u);
    // The address value is laid down lowest byte first: 0x00030201 leaves 1, 2, 3 in bytes 29 to
    // 31.
    EXPECT_EQ(buf[28], 1);
    EXPECT_EQ(buf[29], 1);
    EXPECT_EQ(buf[30], 2);
    EXPECT_EQ(buf[31], 3);
    uint32_t v;
    std::memcpy(&v, &buf[116], 4);
    // The data offset counts from the start of the header: 28 + 136 = 164.
    EXPECT_EQ(v, 164u);
    std::memcpy(&v, &buf[120], 4);
    EXPECT_EQ(v, 512u);
}

// ---------------------------------------------------------------- replies

TEST(AtaIdentifyReply, BuildsTheImageWithSwappedTextsAndByteSum) {
    IoctlRequest r(kAtaIdentifyReplyTransferLength, "SCSIDISK", 0x1B0501, kAtaIdentifyReplyLength);
    // Garbage behind the header stands in for a reused caller buffer; bytes that the reply leaves
    // unset would still read 0xAA.
    std::memset(r.data() + 28, 0xAA, kAtaIdentifyReplyTransferLength - 28);
    ASSERT_TRUE(buildAtaIdentifyReply(&r.srb, "SER123", 6, "Model X", 7, "FW01"));
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.at<uint32_t>(28), 512u);
    EXPECT_EQ(r.at<uint16_t>(32), 0u);
    // The identify data starts behind the 28-byte header and the 16 bytes of output parameters
    // that precede it.
    const uint8_t* id = r.data() + 44;
    auto word = [id](int w) { return static_cast<uint16_t>(id[2 * w] | (id[2 * w + 1] << 8)); };
    // Bit 0 of words 82 and 85 says that SMART is supported and enabled. Bits 15 and 14 of words
    // 83 and 87 must read 01, which marks these feature words as valid.
    EXPECT_EQ(word(82) & 1, 1);
    EXPECT_EQ(word(85) & 1, 1);
    EXPECT_EQ(word(83) >> 14, 1);
    EXPECT_EQ(word(87) >> 14, 1);
    // ATA strings swap the two characters of each word and are padded with blanks. Padding comes
    // before swapping, so the odd-length "Model X" ends in " X" and not in "X ".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id + 20), 8), "ES1R32  ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id + 46), 8), "WF10    ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id + 54), 8), "oMed l X");
    uint8_t sum = 0;
    // Byte 511 holds the sum of bytes 0 to 510 modulo 256; the cast keeps the same wrap at 8 bits.
    for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + id[i]);
    EXPECT_EQ(id[511], sum);
    for (int i = 0; i < 40; ++i) EXPECT_NE(id[i], 0xAA);  // cleared
}

TEST(AtaIdentifyReply, RefusesShortRequestsWithoutWriting) {
    // Transfer length and header Length are checked separately: each of the two requests is one
    // byte short in one of them and correct in the other.
    IoctlRequest tooShort(kAtaIdentifyReplyTransferLength - 1, "SCSIDISK", 1, kAtaIdentifyReplyLength);
    EXPECT_FALSE(buildAtaIdentifyReply(&tooShort.srb, "S", 1, "M", 1, "F"));
    EXPECT_EQ(tooShort.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    IoctlRequest lengthShort(kAtaIdentifyReplyTransferLength, "SCSIDISK", 1, kAtaIdentifyReplyLength - 1);
    EXPECT_FALSE(buildAtaIdentifyReply(&lengthShort.srb, "S", 1, "M", 1, "F"));
    EXPECT_EQ(lengthShort.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    // Below 28 bytes even the header is incomplete, so its Length must not be read before the
    // transfer length has been checked.
    for (ULONG length = 0; length < 28; ++length) {
        IoctlRequest r(length, "SCSIDISK", 1, 0);
        EXPECT_FALSE(buildAtaIdentifyReply(&r.srb, "S", 1, "M", 1, "F"));
    }
    SCSI_REQUEST_BLOCK none{};
    EXPECT_FALSE(buildAtaIdentifyReply(&none, "S", 1, "M", 1, "F"));
    EXPECT_EQ(none.SrbStatus, SRB_STATUS_ERROR);
}

TEST(AtaIdentifyReply, ClampsOverlongTexts) {
    IoctlRequest r(kAtaIdentifyReplyTransferLength, "SCSIDISK", 1, kAtaIdentifyReplyLength);
    // 100 characters exceed both the 20-byte serial and the 40-byte model field, while the
    // 8-character revision fills its field exactly.
    std::string longText(100, 'Z');
    ASSERT_TRUE(buildAtaIdentifyReply(&r.srb, longText.c_str(), 100, longText.c_str(), 100, "12345678"));
    const uint8_t* id = r.data() + 44;
    EXPECT_EQ(id[94], 0);  // word 47 follows the 40-byte model untouched
}

TEST(DeviceStatusReply, PlacesEveryValue) {
    IoctlRequest r(kDeviceStatusReplyTransferLength, "TavixRdp", 1, kDeviceStatusReplyLength);
    // The arguments are consecutive numbers, so a swapped pair shows up at once. The two long
    // constants have non-zero upper halves, which would be lost if a value were cut to 32 bits.
    ASSERT_TRUE(fillDeviceStatusReply(&r.srb, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                      0x1900000019ull, 0x2000000020ull, 21, 22, 23));
    // Offsets in argument order: the first eight values start at 48, but the ninth and tenth go in
    // front of them, at 32 and 40.
    const size_t off64[] = {48, 56, 64, 72, 80, 88, 96, 104, 32, 40};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r.at<uint64_t>(off64[i]), uint64_t(i + 1));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r.at<uint32_t>(112 + 4 * i), uint32_t(11 + i));
    EXPECT_EQ(r.at<uint64_t>(144), 0x1900000019ull);
    EXPECT_EQ(r.at<uint64_t>(152), 0x2000000020ull);
    EXPECT_EQ(r.at<uint32_t>(160), 21u);
    EXPECT_EQ(r.at<uint32_t>(164), 22u);
    EXPECT_EQ(r.data()[168], 23);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);

    // The header Length stays correct here, so the refusal must come from the transfer length
    // alone. Steps of 7 sample sizes both below and above the 28-byte header.
    for (ULONG length = 0; length < kDeviceStatusReplyTransferLength; length += 7) {
        IoctlRequest s(length, "TavixRdp", 1, kDeviceStatusReplyLength);
        EXPECT_FALSE(fillDeviceStatusReply(&s.srb, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                           20, 21, 22, 23));
        EXPECT_EQ(s.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    }
}

// ---------------------------------------------------------------- SCSI helpers

TEST(SenseData, BuildsFixedFormatSenseWithinTheSenseBuffer) {
    hbxos::GuardedBuffer full(18), small(8);
    SCSI_REQUEST_BLOCK srb{};
    srb.SrbStatus = SRB_STATUS_ERROR;
    srb.SenseInfoBuffer = full.data();
    srb.SenseInfoBufferLength = 18;
    // The sense key is passed as 0x35 but must arrive as 0x05, since only its low four bits belong
    // in byte 2.
    setScsiSenseData(&srb, SCSISTAT_CHECK_CONDITION, 0x35, 0x24, 0x01);
    EXPECT_EQ(srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    // 0x70 marks fixed-format current sense, and byte 7 holds the additional length, 18 - 8 = 10.
    // The additional code and its qualifier sit at 12 and 13.
    const uint8_t expected[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(full.data(), expected, 18), 0);

    srb.SrbStatus = SRB_STATUS_ERROR;
    srb.SenseInfoBuffer = small.data();
    srb.SenseInfoBufferLength = 8;
    setScsiSenseData(&srb, SCSISTAT_CHECK_CONDITION, 0x05, 0x24, 0x00);  // would fault past 8 bytes
    // The short copy is the same sense cut off after 8 bytes; byte 7 still says 10 and is not
    // reduced to what fits.
    EXPECT_EQ(std::memcmp(small.data(), expected, 8), 0);
}

TEST(SenseData, GoodStatusOrNoSenseBufferWritesNoSense) {
    hbxos::GuardedBuffer buf(18);
    std::memset(buf.data(), 0xCC, 18);
    SCSI_REQUEST_BLOCK srb{};
    srb.SrbStatus = SRB_STATUS_SUCCESS;
    // Starts as check condition so that the GOOD seen below must have been written by the call.
    srb.ScsiStatus = 0x02;
    srb.SenseInfoBuffer = buf.data();
    srb.SenseInfoBufferLength = 18;
    setScsiSenseData(&srb, SCSISTAT_GOOD, 5, 0x24, 0);
    EXPECT_EQ(srb.ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(buf.data()[0], 0xCC);

    SCSI_REQUEST_BLOCK noBuffer{};
    noBuffer.SrbStatus = SRB_STATUS_ERROR;
    setScsiSenseData(&noBuffer, SCSISTAT_CHECK_CONDITION, 5, 0x24, 0);
    EXPECT_EQ(noBuffer.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(noBuffer.SrbStatus, SRB_STATUS_ERROR);  // no sense data was given, none is claimed
}

// data is the complete parameter list and its size becomes the transfer length; 255 as the
// expected value means that no page was found.
struct ModeSelectCase {
    const char* name;
    UCHAR opcode;
    std::vector<uint8_t> data;
    UCHAR expected;
};

class ModeSelectPage : public ::testing::TestWithParam<ModeSelectCase> {};

TEST_P(ModeSelectPage, FindsTheFirstPageInsideTheData) {
    const ModeSelectCase& c = GetParam();
    hbxos::GuardedBuffer buf(c.data.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!c.data.empty()) std::memcpy(buf.data(), c.data.data(), c.data.size());
    SCSI_REQUEST_BLOCK srb{};
    srb.Cdb[0] = c.opcode;
    srb.DataBuffer = buf.data();
    srb.DataTransferLength = static_cast<ULONG>(c.data.size());
    EXPECT_EQ(getModeSelectPageCode(&srb), c.expected);
}

// Builds n zero bytes with a few set by index. The indexes are not checked, so each must be below
// n.
std::vector<uint8_t> bytesWith(size_t n, std::initializer_list<std::pair<size_t, uint8_t>> set) {
    std::vector<uint8_t> v(n, 0);
    for (auto [i, b] : set) v[i] = b;
    return v;
}

// The page starts behind the header and block descriptors. For opcode 0x55 the header is 8 bytes
// with the descriptor length big-endian in bytes 6 and 7: length 8 puts the page at 16. For 0x15
// it is 4 bytes with the length in byte 3: 9 is rounded down to 8, giving 12. The top two bits of
// the page byte are dropped, so 0x88 and 0x48 both yield 0x08. A descriptor length reaching beyond
// the data gives 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeSelectPage,
    ::testing::Values(
        ModeSelectCase{"ModeSenseIsNotASelect", 0x1A, bytesWith(20, {{4, 0x08}}), 255},
        ModeSelectCase{"Select10NoDescriptors", 0x55, bytesWith(20, {{8, 0x88}}), 0x08},
        ModeSelectCase{"Select10OneDescriptor", 0x55, bytesWith(28, {{7, 8}, {16, 0x1C}}), 0x1C},
        ModeSelectCase{"Select6NoDescriptors", 0x15, bytesWith(12, {{4, 0x48}}), 0x08},
        ModeSelectCase{"Select6DescriptorLengthRoundedDown", 0x15, bytesWith(20, {{3, 9}, {12, 0x0A}}), 0x0A},
        ModeSelectCase{"Select10HeaderOnly", 0x55, bytesWith(8, {}), 255},
        ModeSelectCase{"Select10ShortHeader", 0x55, bytesWith(7, {}), 255},
        ModeSelectCase{"Select6ShortHeader", 0x15, bytesWith(3, {}), 255},
        ModeSelectCase{"Select10DescriptorsBeyondData", 0x55, bytesWith(24, {{6, 0xFF}, {7, 0xF8}}), 255},
        ModeSelectCase{"Select6DescriptorsBeyondData", 0x15, bytesWith(16, {{3, 0xF8}}), 255},
        ModeSelectCase{"Select10Empty", 0x55, {}, 255}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnitControlAddress, FindsTheAddressFieldPerType) {
    STOR_ADDRESS_BTL8 btl{STOR_ADDRESS_TYPE_BTL8, 0, 4, 1, 2, 0, 0};
    STOR_ADDRESS_BTL8 other{STOR_ADDRESS_TYPE_UNKNOWN, 0, 4, 1, 2, 0, 0};
    auto* a = reinterpret_cast<STOR_ADDRESS*>(&btl);
    auto* o = reinterpret_cast<STOR_ADDRESS*>(&other);

    // The parameter layouts differ in where the address pointer sits: first in one, behind version
    // and size in the other. The type passed with the pointer is all that tells them apart.
    STOR_UNIT_CONTROL_ADDRESS_FIRST first{a};
    STOR_UNIT_CONTROL_VERSIONED versioned{1, sizeof(STOR_UNIT_CONTROL_VERSIONED), a};
    STOR_RICH_DEVICE_DESCRIPTION rich{};
    rich.Address = a;

    for (LONG t : {ScsiUnitUsage, ScsiUnitPower, ScsiUnitQueryBusType}) EXPECT_EQ(getUnitControlAddress(t, &first), a);
    for (LONG t : {4, 5, 6, 7, 8, 13, 14, 16}) EXPECT_EQ(getUnitControlAddress(t, &versioned), a) << t;
    // Includes negative types and types beyond the known ones, so a lookup by type needs a check
    // at both ends.
    for (LONG t : {0, 2, 9, 10, 15, 17, -1, 18, -2}) EXPECT_EQ(getUnitControlAddress(t, &first), nullptr) << t;
    // The rich description yields its address from version 2 on; version 1 must give null even
    // though the field is filled.
    rich.Version = 1;
    EXPECT_EQ(getUnitControlAddress(ScsiUnitRichDescription, &rich), nullptr);
    rich.Version = 2;
    EXPECT_EQ(getUnitControlAddress(ScsiUnitRichDescription, &rich), a);
    // An address of another type counts as none, so callers can treat a returned pointer as BTL8.
    first.Address = o;
    EXPECT_EQ(getUnitControlAddress(ScsiUnitUsage, &first), nullptr);  // not BTL8
    EXPECT_EQ(getUnitControlAddress(ScsiUnitUsage, nullptr), nullptr);

    // Setting replaces the pointer although the present one is not BTL8; the check on the old
    // address applies to getting only.
    setUnitControlAddress(ScsiUnitPower, &first, a);
    EXPECT_EQ(first.Address, a);
    first.Address = nullptr;
    setUnitControlAddress(ScsiUnitQueryBusType, &first, a);  // get only
    EXPECT_EQ(first.Address, nullptr);
    versioned.Address = nullptr;
    setUnitControlAddress(ScsiUnitPoFxPowerControl, &versioned, a);
    EXPECT_EQ(versioned.Address, a);
}

TEST(BugCheckCallbackBuffer, AcceptsOnlyTheExpectedReasonWithItsSize) {
    // Two plain ints serve as non-null pointers. Lengths up to 104 are claimed for them, so the
    // routine must judge pointers and numbers without reading what they point to.
    int record = 0, data = 0;
    struct Case {
        ULONG reason, length;
        bool ok;
    };
    // Each reason has its own size: 48 is enough for reason 2 but not for 5, which needs 104.
    // Reasons 1 and 7 are refused even though the expected reason passed in the loop matches.
    const Case cases[] = {{2, 48, true}, {2, 47, false}, {3, 24, true}, {4, 32, true},
                          {6, 32, true}, {5, 104, true}, {5, 48, false}, {7, 48, false}, {1, 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(validateBugCheckCallbackBuffer(c.reason, &record, &data, c.length, c.reason), c.ok) << c.reason;
    }
    // The size is right for reason 2, but the caller expected 3, so the mismatch alone must refuse
    // it.
    EXPECT_FALSE(validateBugCheckCallbackBuffer(2, &record, &data, 48, 3));
    EXPECT_FALSE(validateBugCheckCallbackBuffer(2, nullptr, &data, 48, 2));
    EXPECT_FALSE(validateBugCheckCallbackBuffer(2, &record, nullptr, 48, 2));
}

// ---------------------------------------------------------------- texts

TEST(DiskSerial, KeepsTheLastSixteenPrintableCharacters) {
    uint8_t field[40];
    std::memset(field, ' ', 40);
    std::memcpy(field + 30, "ABC:12", 6);
    // Sixteen characters and the terminator.
    char out[17];
    normalizeDiskSerial(out, field);
    // Blanks on both sides are dropped and the colon becomes a semicolon.
    EXPECT_STREQ(out, "ABC;12");

    std::memcpy(field, "0123456789abcdefghijklmnopqrstuvwxyzWXYZ", 40);
    field[5] = 0x80;  // counts as a blank
    normalizeDiskSerial(out, field);
    // With byte 5 blanked, 39 characters remain, and the last 16 of them run from "o" to the final
    // "Z".
    EXPECT_STREQ(out, "opqrstuvwxyzWXYZ");

    std::memset(field, ' ', 40);
    normalizeDiskSerial(out, field);
    EXPECT_STREQ(out, "");
}

TEST(AtaIdentifyText, SkipsPrefixWordsAndSwapsBytePairs) {
    std::vector<uint8_t> store(2 * kIdentifyRecordBytes, 0);
    // A record has one byte in front of its identify data, and the model text starts 54 bytes into
    // that data.
    uint8_t* field = store.data() + kIdentifyRecordBytes + 1 + 54;  // model of the second record
    auto setText = [&](const char* swapped) {
        std::memset(field, ' ', 40);
        std::memcpy(field, swapped, std::strlen(swapped));
    };
    auto text = [&](const uint8_t* f) {
        char out[16];
        // out receives 16 characters without a terminator, so the string is built with an explicit
        // length.
        getAtaIdentifyText(store.data(), 2, f, out);
        return std::string(out, 16);
    };
    // "WDC WD10EZEX-08" as an ATA string (pairs swapped): the printable pair
    // "DW" is skipped, then " C" (blank first) is skipped and ends the skipping.
    setText("DW CW 1DE0EZ-X80");
    // What is left after the skip swaps to " WD10EZEX-08"; the blank in front is dropped as well,
    // and the result is padded to 16.
    EXPECT_EQ(text(field), "WD10EZEX-08     ");
    // A leading non-printable first byte with a printable second is skipped and stops the skip.
    setText("\x01"
            "AXYZW");
    // The literal is split because "\x01A" would be read as one longer hex escape. The pair 0x01,
    // "A" is skipped, then "XY" and "ZW" swap to "YXWZ".
    EXPECT_EQ(text(field), "YXWZ            ");
    // A pointer outside every record's data gives blanks.
    EXPECT_EQ(text(store.data()), std::string(16, ' '));
    // A 40-byte field starting 39 bytes before the end would run one byte past the last record.
    EXPECT_EQ(text(store.data() + 2 * kIdentifyRecordBytes - 39), std::string(16, ' '));
}

// Builds a 48-byte header followed by the descriptors. The big-endian length in the first four
// bytes is whatever the caller declares, so it can disagree with the real size.
std::vector<uint8_t> discovery(uint32_t declaredLength, std::vector<std::vector<uint8_t>> descriptors) {
    std::vector<uint8_t> v(48, 0);
    for (auto& d : descriptors) v.insert(v.end(), d.begin(), d.end());
    v[0] = uint8_t(declaredLength >> 24);
    v[1] = uint8_t(declaredLength >> 16);
    v[2] = uint8_t(declaredLength >> 8);
    v[3] = uint8_t(declaredLength);
    return v;
}

// Four header bytes, the code big-endian and the length last, then the body. The length does not
// count the header, so a 12-byte body takes 16 bytes.
std::vector<uint8_t> descriptor(uint16_t code, uint8_t length) {
    std::vector<uint8_t> d(4 + length, 0);
    d[0] = uint8_t(code >> 8);
    d[1] = uint8_t(code);
    d[2] = 0x10;
    d[3] = length;
    if (length > 0) d[4] = 0x07;
    return d;
}

// The returned pointer points into buf, not into bytes; buf must be at least as large as bytes and
// outlive the result.
const uint8_t* findIn(const std::vector<uint8_t>& bytes, hbxos::GuardedBuffer& buf) {
    std::memcpy(buf.data(), bytes.data(), bytes.size());
    return findTcgLockingFeature(buf.data(), static_cast<ULONG>(bytes.size()));
}

TEST(TcgLockingFeature, FindsTheLockingDescriptorWithinBothLimits) {
    auto data = discovery(0, {descriptor(0x0001, 12), descriptor(0x0002, 12), descriptor(0x0203, 16)});
    // The declared length leaves out its own four bytes: 48 + 16 + 16 + 20 = 100 bytes in total,
    // so 96 is stored.
    data[3] = uint8_t(data.size() - 4);
    hbxos::GuardedBuffer buf(data.size());
    const uint8_t* d = findIn(data, buf);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d - buf.data(), 48 + 16);

    // The declared length ends before the locking descriptor.
    auto cut = data;
    // 60 plus the four length bytes ends at 64, exactly where the locking descriptor begins.
    cut[3] = 44 + 16;
    hbxos::GuardedBuffer buf2(cut.size());
    EXPECT_EQ(findIn(cut, buf2), nullptr);

    // A declared length far beyond the buffer is bounded by the buffer.
    auto huge = discovery(0xFFFFFFF0u, {descriptor(0x0001, 12), descriptor(0x0002, 200)});
    // Of 268 bytes 168 remain. The locking descriptor's header at 64 is still there, but its
    // 200-byte body is cut off, so it must not be returned.
    huge.resize(huge.size() - 100);
    hbxos::GuardedBuffer buf3(huge.size());
    EXPECT_EQ(findIn(huge, buf3), nullptr);
}

TEST(TcgLockingFeature, ReturnsNoneBelowOneDescriptorHeader) {
    // 52 is the 48-byte header plus one 4-byte descriptor header. The declared 200 promises more
    // than is there, so the real length has to stop the search.
    for (ULONG length = 0; length < 52; ++length) {
        hbxos::GuardedBuffer buf(length);
        if (length >= 4) buf.data()[3] = 200;
        EXPECT_EQ(findTcgLockingFeature(buf.data(), length), nullptr) << length;
    }
    auto zeroDeclared = discovery(0, {descriptor(0x0002, 12)});
    hbxos::GuardedBuffer buf(zeroDeclared.size());
    EXPECT_EQ(findIn(zeroDeclared, buf), nullptr);
    // A locking descriptor without its state byte is not returned.
    auto empty = discovery(4 + 44 + 4, {descriptor(0x0002, 0)});
    hbxos::GuardedBuffer buf2(empty.size());
    EXPECT_EQ(findIn(empty, buf2), nullptr);
}

TEST(HybridModule, RecognisesTheConfiguredIds) {
    EXPECT_TRUE(isHybridModuleDevice(0x0975));
    // 0x2520 to 0x255F is accepted as a range with both ends included; the neighbours on either
    // side are refused.
    EXPECT_TRUE(isHybridModuleDevice(0x2520));
    EXPECT_TRUE(isHybridModuleDevice(0x255F));
    EXPECT_FALSE(isHybridModuleDevice(0x2560));
    EXPECT_FALSE(isHybridModuleDevice(0x251F));
    // The second id decides between the two variants: 0x0976 goes with 0x0911 in A and with 0x0912
    // in B.
    EXPECT_TRUE(isHybridModuleWithSecondIdA(0x0976, 0x0911));
    EXPECT_FALSE(isHybridModuleWithSecondIdA(0x0976, 0x0912));
    EXPECT_TRUE(isHybridModuleWithSecondIdB(0x0976, 0x0912));
    EXPECT_FALSE(isHybridModuleWithSecondIdB(0x1234, 0x0912));
}

// ---------------------------------------------------------------- attribute tables

TEST(AttributeTables, CountsEnabledRowsAndSizes) {
    EXPECT_EQ(countEnabledAttributes(1), 9u);
    EXPECT_EQ(countEnabledAttributes(2), 0u);
    EXPECT_EQ(countEnabledAttributes(4), 11u);
    EXPECT_EQ(countEnabledAttributes(8), 17u);
    EXPECT_EQ(countEnabledAttributes(16), 0u);
    // Counting takes a single flag, so the combination 3 finds no table, whereas the maximum
    // accepts a mask: 9 is 8 | 1 and gives the larger of 17 and 9.
    EXPECT_EQ(countEnabledAttributes(3), 0u);
    EXPECT_EQ(maxEnabledAttributes(9), 17u);
    EXPECT_EQ(maxEnabledAttributes(6), 11u);
    EXPECT_EQ(maxEnabledAttributes(0x20), 0u);

    ULONG rows = 0;
    const AttributeDescriptor* co = attributeTable(1, &rows);
    // The row count includes disabled rows: 10 here against the 9 enabled ones counted above.
    ASSERT_EQ(rows, 10u);
    EXPECT_EQ(co[3].id, 0x434F0008u);
    EXPECT_EQ(co[3].valueType, 13u);

    // Indexed by value type; types 12 and 14 have size 0, and type 13, used by the row checked
    // above, takes 512 bytes.
    const ULONG sizes[] = {1, 2, 4, 8, 1, 2, 4, 8, 16, 32, 64, 128, 0, 512, 0};
    for (ULONG t = 0; t < 15; ++t) EXPECT_EQ(attributeValueSize(t), sizes[t]) << t;
}

}  // namespace
