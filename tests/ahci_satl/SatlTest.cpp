// The SCSI-to-ATA translation as pure translation: a CDB and a device summary
// in, a command FIS (or an answer) out; ATA status, error and the device's
// registers in, SCSI status and sense data out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ahci/AhciSrbExtension.h"
#include "ahci/satl/Satl.h"
#include "nt/scsi.h"

namespace {

// IDENTIFY DEVICE data built word by word.
struct Identify {
    // Words that no test sets stay zero, which the summary reads as a feature the disk lacks.
    UCHAR data[512] = {};
    Identify& word(ULONG w, USHORT v) {
        data[2 * w] = static_cast<UCHAR>(v);
        data[2 * w + 1] = static_cast<UCHAR>(v >> 8);
        return *this;
    }
    // Sets one bit and keeps the rest of the word, where word() would replace it. identifyOf
    // relies on this, and so can later calls that add a capability to its result.
    Identify& bit(ULONG w, ULONG b) {
        USHORT v = static_cast<USHORT>(data[2 * w] | data[2 * w + 1] << 8);
        return word(w, static_cast<USHORT>(v | 1u << b));
    }
};

// From Pio through Dma28, Lba48 and Ncq to Ncq4k each disk can do what the one before it can and
// one thing more.
enum class Disk { Ncq, Lba48, Dma28, Pio, Ncq4k };

Identify identifyOf(Disk d) {
    Identify id;
    // The fallthroughs add up the capabilities: Ncq4k sets its sector size, then gets NCQ, 48-bit
    // addresses and DMA as well. Moving a case changes what the disks above it in the switch can
    // do.
    switch (d) {
        // Word 106 = 0x5000 has bit 14 set, which makes the word valid, and bit 12, which says
        // that words 117 and 118 give the sector size. They count 16-bit words, so 2048 is 4096
        // bytes.
        case Disk::Ncq4k: id.word(106, 0x5000).word(117, 2048).word(118, 0); [[fallthrough]];
        case Disk::Ncq: id.bit(76, 8).word(75, 31); [[fallthrough]];
        case Disk::Lba48: id.bit(83, 10); [[fallthrough]];
        case Disk::Dma28: id.bit(49, 8); break;
        case Disk::Pio: break;
    }
    return id;
}

// The summary as the ATA device builds it: the controller's NCQ and FUA
// choices kept, the queue depth of a 32-slot HBA, then the IDENTIFY data.
SatlDeviceInfo deviceInfo(Disk d, bool ignoreFua = false, bool allowNcq = true) {
    SatlDeviceInfo info{};
    // Flags and depth must be in place before satlUpdateDeviceInfo, which takes NCQ into use only
    // if SatlNcqAllowed is already there and lowers the given depth but does not raise it.
    info.flags = static_cast<USHORT>((allowNcq ? SatlNcqAllowed : 0) | (ignoreFua ? SatlIgnoreFua : 0));
    info.maxQueueDepth = 31;
    Identify id = identifyOf(d);
    satlUpdateDeviceInfo(&info, id.data);
    return info;
}

// One SCSI request with what the translation needs around it. A test alternates translate and
// complete: SatlSendAtaCommand means that a FIS is ready in the extension, and SatlReissue from
// complete asks for another translate to build the next command of the same request.
struct Request {
    SCSI_REQUEST_BLOCK srb{};
    AhciSrbExtension ext{};
    UCHAR sense[32];
    UCHAR receivedFis[256] = {};

    Request(std::vector<UCHAR> cdb, ULONG dataLength) {
        // The sense array holds 32 bytes while the SRB admits 18, and the 0xCC fill shows any byte
        // written past the sense data. Tests of descriptor sense raise the length to 32
        // themselves.
        std::memset(sense, 0xCC, sizeof sense);
        srb.Length = sizeof srb;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        // The CDB's size becomes its length, so the vector must hold no more than the 16 bytes of
        // Cdb.
        srb.CdbLength = static_cast<UCHAR>(cdb.size());
        std::memcpy(srb.Cdb, cdb.data(), cdb.size());
        srb.DataTransferLength = dataLength;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = 18;
        srb.SrbExtension = &ext;
        ext.receivedFis = receivedFis;
    }
    SatlResult translate(SatlDeviceInfo* info) { return satlTranslate(&ext, info, &srb); }
    // The tests pass the ATA status and error registers here: 0x50 is a good end, 0x51 has the
    // error bit set. LBA and count are not passed; they come from receivedFis.
    SatlResult complete(UCHAR status, UCHAR error) { return satlComplete(&ext, &srb, status, error); }
    const UCHAR* fis() const { return ext.commandFis; }
    ULONG64 fisLba() const {
        ULONG64 v = 0;
        // The six LBA bytes are not contiguous, since the device byte lies between LBA2 and LBA3.
        // Going from the highest to the lowest rebuilds the number whatever their offsets.
        const int at[6] = {kFisLba0, kFisLba1, kFisLba2, kFisLba3, kFisLba4, kFisLba5};
        for (int i = 5; i >= 0; --i) v = v << 8 | fis()[at[i]];
        return v;
    }
    void expectSense(UCHAR key, UCHAR asc, UCHAR ascq) const {
        EXPECT_EQ(srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(ext.satl.senseSet, 1);
        // 0x70 is fixed sense without the valid bit, so this helper does not fit descriptor sense
        // (0x72) or a reported LBA (0xF0); those tests compare bytes themselves.
        EXPECT_EQ(sense[0], 0x70);
        EXPECT_EQ(sense[2], key);
        EXPECT_EQ(sense[7], 0x0A);
        EXPECT_EQ(sense[12], asc);
        EXPECT_EQ(sense[13], ascq);
    }
};

// SCSI fields are big-endian, unlike the FIS: the LBA takes bytes 2 to 5 and the count bytes 7 and
// 8. byte1 carries flags such as FUA or BYTCHK.
std::vector<UCHAR> cdb10(UCHAR op, ULONG lba, USHORT blocks, UCHAR byte1 = 0) {
    return {op, byte1, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, UCHAR(blocks >> 8),
            UCHAR(blocks), 0};
}
// The count has 32 bits here, in bytes 6 to 9, so a 12-byte CDB can ask for more than one ATA
// command transfers.
std::vector<UCHAR> cdb12(UCHAR op, ULONG lba, ULONG blocks, UCHAR byte1 = 0) {
    return {op, byte1, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), UCHAR(blocks >> 24),
            UCHAR(blocks >> 16), UCHAR(blocks >> 8), UCHAR(blocks), 0, 0};
}
std::vector<UCHAR> cdb16(UCHAR op, ULONG64 lba, ULONG blocks, UCHAR byte1 = 0) {
    std::vector<UCHAR> c(16, 0);
    c[0] = op;
    c[1] = byte1;
    // Bytes 2 to 9 hold the LBA from its top byte down: i = 0 shifts by 56 and i = 7 by 0. The
    // count follows in bytes 10 to 13.
    for (int i = 0; i < 8; ++i) c[2 + i] = UCHAR(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) c[10 + i] = UCHAR(blocks >> (24 - 8 * i));
    return c;
}
// The shortest form has 21 address bits, the top five in byte 1, and one count byte, where 0 means
// 256 blocks.
std::vector<UCHAR> cdb6(UCHAR op, ULONG lba, UCHAR blocks) {
    return {op, UCHAR(lba >> 16 & 0x1F), UCHAR(lba >> 8), UCHAR(lba), blocks, 0};
}

constexpr UCHAR kFua = 0x08;

// ---------------------------------------------------------------- reads and writes

struct ReadWriteCase {
    // Fields after result have defaults, so a row that neither sends nor refuses can stop there.
    const char* name;
    Disk disk;
    bool ignoreFua;
    std::vector<UCHAR> cdb;
    ULONG dataLength;
    SatlResult result;
    // When the command is sent:
    UCHAR command = 0;
    UCHAR protocol = 0;
    UCHAR direction = 0;
    ULONG64 lba = 0;
    // 0x40 selects LBA addressing. NCQ adds FUA as bit 7, giving 0xC0, and a 28-bit command puts
    // address bits 27:24 in the low nibble.
    UCHAR device = 0;
    // An NCQ command carries its block count in the features fields, because its count field is
    // for the tag; the DMA commands carry it in the count fields. That is why 256 blocks appear as
    // featuresExp = 1 in one row and countExp = 1 in another.
    UCHAR features = 0, featuresExp = 0, count = 0, countExp = 0;
    // When refused:
    UCHAR key = 0, asc = 0, ascq = 0;
};

TEST(SatlReadWrite, CommandChoiceCountsAndAddresses) {
    // Rows are filled by position: a refusal has nine zeros for the command fields before key, asc
    // and ascq. The length must equal blocks times sector size, so 8 blocks in 4096 bytes pass on
    // a 512-byte disk and are refused on a 4 KiB one. For 256 blocks the 28-bit command has count
    // 0, which stands for 256. FUA on the 48-bit disk is refused unless it is ignored.
    const ReadWriteCase cases[] = {
        {"READ(10) on NCQ", Disk::Ncq, false, cdb10(0x28, 0x12345678, 8), 4096, SatlSendAtaCommand,
         0x60, SatlProtocolFpdma, SatlDataIn, 0x12345678, 0x40, 8, 0, 0, 0},
        {"WRITE(10) FUA on NCQ", Disk::Ncq, false, cdb10(0x2A, 100, 1, kFua), 512, SatlSendAtaCommand,
         0x61, SatlProtocolFpdma, SatlDataOut, 100, 0xC0, 1, 0, 0, 0},
        {"WRITE(10) FUA on NCQ, FUA ignored", Disk::Ncq, true, cdb10(0x2A, 100, 1, kFua), 512, SatlSendAtaCommand,
         0x61, SatlProtocolFpdma, SatlDataOut, 100, 0x40, 1, 0, 0, 0},
        {"WRITE(10) FUA on 48-bit DMA", Disk::Lba48, false, cdb10(0x2A, 100, 1, kFua), 512, SatlCheckCondition,
         0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x24, 0},
        {"WRITE(10) FUA on 48-bit DMA, FUA ignored", Disk::Lba48, true, cdb10(0x2A, 100, 1, kFua), 512,
         SatlSendAtaCommand, 0x35, SatlProtocolUdmaOut, SatlDataOut, 100, 0x40, 0, 0, 1, 0},
        {"WRITE(10) FUA on 28-bit DMA", Disk::Dma28, false, cdb10(0x2A, 0x0ABCDEF1, 2, kFua), 1024,
         SatlSendAtaCommand, 0xCA, SatlProtocolUdmaOut, SatlDataOut, 0x0ABCDEF1, 0x4A, 0, 0, 2, 0},
        {"READ(6) of 0 on NCQ is 256", Disk::Ncq, false, cdb6(0x08, 0x1FFFFF, 0), 256 * 512, SatlSendAtaCommand,
         0x60, SatlProtocolFpdma, SatlDataIn, 0x1FFFFF, 0x40, 0, 1, 0, 0},
        {"READ(6) of 0 on 48-bit DMA", Disk::Lba48, false, cdb6(0x08, 7, 0), 256 * 512, SatlSendAtaCommand,
         0x25, SatlProtocolUdmaIn, SatlDataIn, 7, 0x40, 0, 0, 0, 1},
        {"READ(6) of 0 on 28-bit DMA", Disk::Dma28, false, cdb6(0x08, 7, 0), 256 * 512, SatlSendAtaCommand,
         0xC8, SatlProtocolUdmaIn, SatlDataIn, 7, 0x40, 0, 0, 0, 0},
        {"READ(12) on 48-bit DMA", Disk::Lba48, false, cdb12(0xA8, 0xFFFFFFFF, 256), 256 * 512, SatlSendAtaCommand,
         0x25, SatlProtocolUdmaIn, SatlDataIn, 0xFFFFFFFF, 0x40, 0, 0, 0, 1},
        {"WRITE(16) on NCQ", Disk::Ncq, false, cdb16(0x8A, 0x123456789ABCull, 3), 1536, SatlSendAtaCommand,
         0x61, SatlProtocolFpdma, SatlDataOut, 0x123456789ABCull, 0x40, 3, 0, 0, 0},
        {"READ(10) of 4 KiB blocks", Disk::Ncq4k, false, cdb10(0x28, 9, 2), 8192, SatlSendAtaCommand,
         0x60, SatlProtocolFpdma, SatlDataIn, 9, 0x40, 2, 0, 0, 0},
        {"READ(10) of 0 blocks", Disk::Ncq, false, cdb10(0x28, 5, 0), 0, SatlCompletedShort},
        {"WRITE(16) of 0 blocks", Disk::Lba48, false, cdb16(0x8A, 5, 0), 0, SatlCompletedShort},
        {"READ(16) with LBA bits 63:48", Disk::Ncq, false, cdb16(0x88, 1ull << 48, 1), 512, SatlCheckCondition,
         0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x21, 0},
        {"READ(10) beyond 2^28 on 28-bit DMA", Disk::Dma28, false, cdb10(0x28, 0x10000000, 1), 512,
         SatlCheckCondition, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x21, 0},
        {"READ(10) without DMA", Disk::Pio, false, cdb10(0x28, 0, 1), 512, SatlCheckCondition,
         0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x24, 0},
        {"READ(10) longer than its buffer", Disk::Ncq, false, cdb10(0x28, 0, 8), 4096 - 512, SatlCheckCondition,
         0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x24, 0},
        {"WRITE(10) shorter than its buffer", Disk::Ncq, false, cdb10(0x2A, 0, 8), 8192, SatlCheckCondition,
         0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x24, 0},
        {"READ(10) counted in 512-byte blocks on a 4 KiB disk", Disk::Ncq4k, false, cdb10(0x28, 0, 8), 4096,
         SatlCheckCondition, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x24, 0},
        {"READ(12) of more than one 28-bit command", Disk::Dma28, false, cdb12(0xA8, 0, 257), 257 * 512,
         SatlCheckCondition, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x24, 0},
    };
    for (const ReadWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        SatlDeviceInfo info = deviceInfo(c.disk, c.ignoreFua);
        Request r(c.cdb, c.dataLength);
        ASSERT_EQ(r.translate(&info), c.result);
        // The FIS header is checked for refused and empty requests too; there only the command
        // byte stays 0.
        EXPECT_EQ(r.fis()[kFisType], 0x27);
        EXPECT_EQ(r.fis()[kFisFlags], 0x80);
        if (c.result == SatlSendAtaCommand) {
            EXPECT_EQ(r.fis()[kFisCommand], c.command);
            EXPECT_EQ(r.ext.satl.protocol, c.protocol);
            EXPECT_EQ(r.ext.satl.direction, c.direction);
            EXPECT_EQ(r.ext.satl.ataTransferBytes, c.dataLength);
            EXPECT_EQ(r.ext.satl.remaining, 0u);
            // On a 28-bit disk the LBA bytes hold bits 23:0 and the device byte the rest:
            // 0x0ABCDEF1 splits into 0xBCDEF1 and 0x4A. The masks on both sides keep the
            // comparison to the low three bytes.
            const ULONG64 lba = c.disk == Disk::Dma28 ? c.lba & 0xFFFFFF : c.lba;
            EXPECT_EQ(r.fisLba() & (c.disk == Disk::Dma28 ? 0xFFFFFF : ~0ull), lba);
            EXPECT_EQ(r.fis()[kFisDevice], c.device);
            EXPECT_EQ(r.fis()[kFisFeatures], c.features);
            EXPECT_EQ(r.fis()[kFisFeaturesExp], c.featuresExp);
            EXPECT_EQ(r.fis()[kFisCount], c.count);
            EXPECT_EQ(r.fis()[kFisCountExp], c.countExp);
            EXPECT_EQ(r.ext.satl.senseSet, 0);
        } else {
            EXPECT_EQ(r.fis()[kFisCommand], 0);
        }
        if (c.result == SatlCheckCondition) {
            r.expectSense(c.key, c.asc, c.ascq);
        }
    }
}

// The handler code follows the opcode: reads take 35 to 38, verifies 42 to 44 and writes 45 to 48,
// in order of CDB size. Both forms of SYNCHRONIZE CACHE share 41 and both of WRITE AND VERIFY
// share 49.
TEST(SatlReadWrite, HandlerCodesFollowTheCdbForm) {
    const struct {
        std::vector<UCHAR> cdb;
        ULONG length;
        UCHAR handler;
    } cases[] = {
        {cdb6(0x08, 0, 1), 512, 35},   {cdb10(0x28, 0, 1), 512, 36}, {cdb12(0xA8, 0, 1), 512, 37},
        {cdb16(0x88, 0, 1), 512, 38},  {cdb6(0x0A, 0, 1), 512, 45},  {cdb10(0x2A, 0, 1), 512, 46},
        {cdb12(0xAA, 0, 1), 512, 47},  {cdb16(0x8A, 0, 1), 512, 48}, {cdb10(0x2F, 0, 1), 0, 42},
        {cdb12(0xAF, 0, 1), 0, 43},    {cdb16(0x8F, 0, 1), 0, 44},   {cdb10(0x35, 0, 0), 0, 41},
        {cdb16(0x91, 0, 0), 0, 41},    {cdb10(0x2E, 0, 1), 512, 49}, {cdb16(0x8E, 0, 1), 512, 49},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cdb[0]);
        // The NCQ disk has each capability these rows need, so all of them reach a command and
        // none stops at a check before its handler is recorded.
        SatlDeviceInfo info = deviceInfo(Disk::Ncq);
        Request r(c.cdb, c.length);
        ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
        EXPECT_EQ(r.ext.satl.handler, c.handler);
    }
}

TEST(SatlReadWrite, StoppedDeviceNeedsAStart) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    // The state is set by hand here; in the emulated tests STOP UNIT brings the summary to the
    // same state. Key 2 with 04h/02h tells the initiator that a START is required.
    info.state = SatlDeviceStopped;
    for (UCHAR op : {UCHAR(0x28), UCHAR(0x2A)}) {
        Request r(cdb10(op, 0, 1), 512);
        EXPECT_EQ(r.translate(&info), SatlCheckCondition);
        r.expectSense(2, 0x04, 0x02);
    }
    // A flush does not touch the medium.
    Request flush(cdb10(0x35, 0, 0), 0);
    EXPECT_EQ(flush.translate(&info), SatlSendAtaCommand);
}

TEST(SatlReadWrite, ReadCompletesOnceWithoutSplitting) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    // 256 blocks of 512 bytes are 0x20000, exactly the summary's maxTransferBytes, and still go
    // out as one command.
    Request r(cdb10(0x28, 0, 256), 0x20000);
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    EXPECT_EQ(r.complete(0x50, 0), SatlCompleted);
    EXPECT_EQ(r.ext.satl.step, SatlStepFinished);
    // A data command translated again is not a phase of anything.
    EXPECT_EQ(r.translate(&info), SatlFailed);
}

// ---------------------------------------------------------------- verify

TEST(SatlVerify, LongVerifyIsSentInConsecutivePieces) {
    // A verify moves no data, so its length is bounded only by the count field: 65536 blocks for a
    // 48-bit command and 256 for a 28-bit one. 200,000 blocks become 3 * 65536 + 3392. Exactly 256
    // on the 28-bit disk stay one piece, with no empty one after it.
    const struct {
        const char* name;
        Disk disk;
        std::vector<UCHAR> cdb;
        UCHAR command;
        std::vector<ULONG> pieces;
        ULONG64 firstLba;
    } cases[] = {
        {"VERIFY(16) of 200,000 on 48-bit", Disk::Lba48, cdb16(0x8F, 1000, 200000), 0x42,
         {65536, 65536, 65536, 3392}, 1000},
        {"VERIFY(12) of 65,537 on NCQ", Disk::Ncq, cdb12(0xAF, 0xFFFF0000u, 65537), 0x42, {65536, 1},
         0xFFFF0000u},
        {"VERIFY(10) of 300 on 28-bit", Disk::Dma28, cdb10(0x2F, 0x0FFFFE00, 300), 0x40, {256, 44}, 0x0FFFFE00},
        {"VERIFY(10) of 256 on 28-bit", Disk::Dma28, cdb10(0x2F, 0, 256), 0x40, {256}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SatlDeviceInfo info = deviceInfo(c.disk);
        Request r(c.cdb, 0);
        // The expected start moves on by the size of each piece, so a gap or an overlap between
        // pieces fails the address check.
        ULONG64 lba = c.firstLba;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            SCOPED_TRACE("piece " + std::to_string(i));
            ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
            const ULONG blocks = c.pieces[i];
            EXPECT_EQ(r.fis()[kFisCommand], c.command);
            EXPECT_EQ(r.ext.satl.protocol, SatlProtocolNonData);
            EXPECT_EQ(r.ext.satl.direction, SatlNoData);
            EXPECT_EQ(r.fis()[kFisFeatures], 0);
            if (c.disk == Disk::Dma28) {
                EXPECT_EQ(r.fisLba() & 0xFFFFFF, lba & 0xFFFFFF);
                // The top address nibble goes into the device byte. The row at 0x0FFFFE00 gives
                // 0x4F both times, its second piece starting at 0x0FFFFF00.
                EXPECT_EQ(r.fis()[kFisDevice], 0x40 | (lba >> 24 & 0x0F));
                // The full 256 blocks wrap to 0 in one byte, which the ATA command reads as 256.
                EXPECT_EQ(r.fis()[kFisCount], UCHAR(blocks));
                EXPECT_EQ(r.fis()[kFisCountExp], 0);
            } else {
                EXPECT_EQ(r.fisLba(), lba);
                EXPECT_EQ(r.fis()[kFisDevice], 0x40);
                // The same holds in 16 bits: 65536 is sent as 0, while 3392 goes out as 0x0D40.
                EXPECT_EQ(r.fis()[kFisCount] | r.fis()[kFisCountExp] << 8, blocks & 0xFFFF);
            }
            lba += blocks;
            const bool last = i + 1 == c.pieces.size();
            // Reissue asks for the next translate; only the last piece may report the request
            // complete.
            EXPECT_EQ(r.complete(0x50, 0), last ? SatlCompleted : SatlReissue);
        }
    }
}

TEST(SatlVerify, RefusalsAndEmptyVerify) {
    SatlDeviceInfo info = deviceInfo(Disk::Lba48);
    // Bit 1 of byte 1 is BYTCHK, a comparison with data from the initiator. The ATA verify takes
    // no data, so the request is refused as an invalid field.
    Request bytchk(cdb10(0x2F, 0, 1, 0x02), 512);
    EXPECT_EQ(bytchk.translate(&info), SatlCheckCondition);
    bytchk.expectSense(5, 0x24, 0);
    // An LBA with a bit above 47 does not fit the FIS. It is refused as out of range instead of
    // being cut to sector 0.
    Request high(cdb16(0x8F, 0x0001000000000000ull, 1), 0);
    EXPECT_EQ(high.translate(&info), SatlCheckCondition);
    high.expectSense(5, 0x21, 0);
    Request empty(cdb10(0x2F, 0, 0), 0);
    // No blocks is not an error: the request completes at once and the command byte stays 0.
    EXPECT_EQ(empty.translate(&info), SatlCompleted);
    EXPECT_EQ(empty.fis()[kFisCommand], 0);
    // A piece that would start beyond what a 28-bit device addresses.
    SatlDeviceInfo small = deviceInfo(Disk::Dma28);
    // The first 256 blocks start at 0x0FFFFFFF, the last 28-bit address, and are sent. The block
    // left over would start at 0x100000FF, so the refusal comes from the second translate, after a
    // command has already run.
    Request crossing(cdb10(0x2F, 0x0FFFFFFF, 257), 0);
    ASSERT_EQ(crossing.translate(&small), SatlSendAtaCommand);
    ASSERT_EQ(crossing.complete(0x50, 0), SatlReissue);
    EXPECT_EQ(crossing.translate(&small), SatlCheckCondition);
    crossing.expectSense(5, 0x21, 0);
}

TEST(SatlVerify, ErrorInAPieceEndsTheVerify) {
    SatlDeviceInfo info = deviceInfo(Disk::Lba48);
    Request r(cdb16(0x8F, 0, 200000), 0);
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    ASSERT_EQ(r.complete(0x50, 0), SatlReissue);
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    // The LBA bytes at offsets 4 to 6 give 0x013039, block 77881, which lies in the second piece
    // (65536 to 131071). Status and error reach the translation as arguments of complete, the
    // failing address only through this FIS.
    const UCHAR d2h[] = {0x34, 0x51, 0x41, 0x40, 0x39, 0x30, 0x01, 0x40, 0x00, 0x00, 0x00};
    std::memcpy(r.receivedFis + kReceivedFisD2hOffset, d2h, sizeof d2h);
    // An error ends the verify with two of the four pieces still unsent; complete gives the check
    // condition instead of Reissue.
    EXPECT_EQ(r.complete(0x51, 0x40), SatlCheckCondition);
    // 0xF0 is 0x70 with the valid bit: the information bytes 3 to 6 hold a real LBA, high byte
    // first.
    EXPECT_EQ(r.sense[0], 0xF0);
    EXPECT_EQ(r.sense[2], 3);
    EXPECT_EQ(r.sense[12], 0x11);
    EXPECT_EQ(r.sense[3] << 24 | r.sense[4] << 16 | r.sense[5] << 8 | r.sense[6], 0x013039);
}

// ---------------------------------------------------------------- write and verify, flush

TEST(SatlWriteAndVerify, WritesThenVerifiesTheSameBlocks) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    Request r(cdb10(0x2E, 0x777, 8, kFua), 4096);
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    EXPECT_EQ(r.fis()[kFisCommand], 0x61);
    EXPECT_EQ(r.fis()[kFisDevice], 0xC0);
    EXPECT_EQ(r.ext.satl.handler, SatlHandlerWriteAndVerify);
    // NextPhase records that a second command is still owed, so that complete asks for a reissue.
    // After the verify is built the step is CommandBuilt, and complete can finish the request.
    EXPECT_EQ(r.ext.satl.step, SatlStepNextPhase);
    // An NCQ command has its tag in bits 7:3 of the count field. Tag 5 leaves 0x28 there, and the
    // verify's count must read 8 below, so the second translate has to build the FIS afresh.
    r.ext.commandFis[kFisCount] = 5 << 3;  // the port's NCQ tag
    ASSERT_EQ(r.complete(0x50, 0), SatlReissue);
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    EXPECT_EQ(r.fis()[kFisCommand], 0x42);
    EXPECT_EQ(r.fisLba(), 0x777u);
    EXPECT_EQ(r.fis()[kFisDevice], 0x40);
    EXPECT_EQ(r.fis()[kFisFeatures], 0);  // nothing of the write's FIS is left
    EXPECT_EQ(r.fis()[kFisCount], 8);
    EXPECT_EQ(r.ext.satl.step, SatlStepCommandBuilt);
    // The request still owns the write's data buffer, but the verify must not use it.
    EXPECT_EQ(r.ext.satl.protocol, SatlProtocolNonData);
    EXPECT_EQ(r.complete(0x50, 0), SatlCompleted);
    EXPECT_EQ(r.ext.satl.step, SatlStepFinished);
    EXPECT_EQ(r.translate(&info), SatlFailed);
}

TEST(SatlWriteAndVerify, ByteCheckIsRefusedAfterTheWriteAndErrorsStopIt) {
    SatlDeviceInfo info = deviceInfo(Disk::Lba48);
    // Byte 1 = 0x02 sets BYTCHK. The first translate sends the write all the same and only the
    // verify phase refuses, so the blocks are already written when the initiator sees the check
    // condition.
    Request bytchk(cdb16(0x8E, 0, 1, 0x02), 512);
    ASSERT_EQ(bytchk.translate(&info), SatlSendAtaCommand);
    EXPECT_EQ(bytchk.fis()[kFisCommand], 0x35);
    ASSERT_EQ(bytchk.complete(0x50, 0), SatlReissue);
    EXPECT_EQ(bytchk.translate(&info), SatlCheckCondition);
    bytchk.expectSense(5, 0x24, 0);

    Request failing(cdb12(0xAE, 0, 1), 512);
    ASSERT_EQ(failing.translate(&info), SatlSendAtaCommand);
    // A failed write gives the check condition at once instead of Reissue, so no verify follows
    // it.
    EXPECT_EQ(failing.complete(0x51, 0x04), SatlCheckCondition);
    failing.expectSense(0x0B, 0, 0);
}

// A FUA that the IgnoreFUA setting keeps off the wire is made good by a flush
// before the write completes; any other write is one command.
TEST(SatlWriteFua, DroppedFuaIsFollowedByAFlush) {
    // The flush opcode follows the addressing: 0xEA on the 48-bit disks and 0xE7 on the 28-bit
    // one. Reads do not get a flush even with FUA set, and neither does WRITE(6), whose CDB has no
    // FUA bit.
    const struct {
        const char* name;
        Disk disk;
        bool ignoreFua;
        std::vector<UCHAR> cdb;
        ULONG length;
        UCHAR write, device;
        UCHAR flush;  // 0: the write alone completes the request
    } cases[] = {
        {"WRITE(10) FUA on NCQ, FUA ignored", Disk::Ncq, true, cdb10(0x2A, 100, 1, kFua), 512, 0x61, 0x40, 0xEA},
        {"WRITE(16) FUA on NCQ, FUA ignored", Disk::Ncq, true, cdb16(0x8A, 100, 2, kFua), 1024, 0x61, 0x40, 0xEA},
        {"WRITE(12) FUA on 48-bit DMA, FUA ignored", Disk::Lba48, true, cdb12(0xAA, 7, 1, kFua), 512, 0x35, 0x40,
         0xEA},
        {"WRITE(10) FUA on 28-bit DMA, FUA ignored", Disk::Dma28, true, cdb10(0x2A, 7, 1, kFua), 512, 0xCA, 0x40,
         0xE7},
        {"WRITE(10) FUA on NCQ, FUA honoured", Disk::Ncq, false, cdb10(0x2A, 100, 1, kFua), 512, 0x61, 0xC0, 0},
        // A 28-bit command has no FUA form, whatever the setting says.
        {"WRITE(10) FUA on 28-bit DMA, FUA honoured", Disk::Dma28, false, cdb10(0x2A, 7, 1, kFua), 512, 0xCA, 0x40,
         0xE7},
        {"WRITE(10) without FUA, FUA ignored", Disk::Ncq, true, cdb10(0x2A, 100, 1), 512, 0x61, 0x40, 0},
        {"WRITE(6), FUA ignored", Disk::Ncq, true, cdb6(0x0A, 100, 1), 512, 0x61, 0x40, 0},
        {"READ(10) FUA on NCQ, FUA ignored", Disk::Ncq, true, cdb10(0x28, 100, 1, kFua), 512, 0x60, 0x40, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SatlDeviceInfo info = deviceInfo(c.disk, c.ignoreFua);
        Request r(c.cdb, c.length);
        ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
        EXPECT_EQ(r.fis()[kFisCommand], c.write);
        EXPECT_EQ(r.fis()[kFisDevice], c.device);
        // Kept for the comparison after the flush: the second command belongs to the same request
        // and must not change its handler to that of SYNCHRONIZE CACHE.
        const UCHAR handler = r.ext.satl.handler;
        if (c.flush == 0) {
            EXPECT_EQ(r.complete(0x50, 0), SatlCompleted);
            // With no flush owed the request is over, and one more translate must fail rather than
            // send something.
            EXPECT_EQ(r.translate(&info), SatlFailed);
            continue;
        }
        r.ext.commandFis[kFisCount] = 5 << 3;  // the port's NCQ tag
        ASSERT_EQ(r.complete(0x50, 0), SatlReissue);  // not complete before the flush
        ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
        EXPECT_EQ(r.fis()[kFisCommand], c.flush);
        // Nothing of the write may remain in the flush: not the tag just stored in the count, the
        // LBA 100 or 7, nor the 0x40 in the device byte.
        EXPECT_EQ(r.fis()[kFisCount], 0);
        EXPECT_EQ(r.fisLba(), 0u);
        EXPECT_EQ(r.fis()[kFisDevice], 0);
        EXPECT_EQ(r.ext.satl.protocol, SatlProtocolNonData);
        EXPECT_EQ(r.ext.satl.direction, SatlNoData);
        // The SRB still describes the write's data. A transfer size of 0 keeps that data from
        // being attached to a command that takes none.
        EXPECT_EQ(r.ext.satl.ataTransferBytes, 0u);
        EXPECT_EQ(r.ext.satl.handler, handler);
        EXPECT_EQ(r.complete(0x50, 0), SatlCompleted);
        EXPECT_EQ(r.ext.satl.step, SatlStepFinished);
        EXPECT_EQ(r.translate(&info), SatlFailed);
    }
}

TEST(SatlWriteFua, FailedWriteOrFlushFailsTheRequest) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq, true);
    // The write fails: no flush is sent.
    Request write(cdb10(0x2A, 100, 1, kFua), 512);
    ASSERT_EQ(write.translate(&info), SatlSendAtaCommand);
    // Error 0x10, ID not found, becomes key 5 with 21h. The result is a check condition and not
    // Reissue, so the flush is dropped.
    EXPECT_EQ(write.complete(0x51, 0x10), SatlCheckCondition);
    write.expectSense(5, 0x21, 0);

    // The flush fails: the request carries what a failed SYNCHRONIZE CACHE would.
    for (UCHAR error : {UCHAR(0x04), UCHAR(0x40)}) {
        SCOPED_TRACE(int(error));
        // A plain SYNCHRONIZE CACHE that fails with the same error supplies the reference sense
        // for the comparison below.
        Request sync(cdb10(0x35, 0, 0), 0);
        ASSERT_EQ(sync.translate(&info), SatlSendAtaCommand);
        ASSERT_EQ(sync.complete(0x51, error), SatlCheckCondition);
        Request r(cdb10(0x2A, 100, 1, kFua), 512);
        ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
        ASSERT_EQ(r.complete(0x50, 0), SatlReissue);
        ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
        EXPECT_EQ(r.complete(0x51, error), SatlCheckCondition);
        EXPECT_EQ(r.srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        // The sense must come from the command that failed, not from the opcode in the CDB. Error
        // 0x40 on the write itself would give key 7, as AtaErrorsBecomeSense shows for opcode
        // 0x2A; on the flush it gives key 3.
        EXPECT_EQ(r.sense[2], error == 0x04 ? 0x0B : 0x03);  // aborted; medium error
        EXPECT_EQ(std::memcmp(r.sense, sync.sense, 18), 0);
    }
}

TEST(SatlSynchronizeCache, FlushMatchesTheAddressing) {
    for (Disk d : {Disk::Ncq, Disk::Lba48, Disk::Dma28}) {
        SatlDeviceInfo info = deviceInfo(d);
        // Address, count and flag bits are all ones, yet the command is the same as for an empty
        // CDB: the ATA flush has no range and covers the whole cache.
        Request r(cdb10(0x35, 0xFFFFFFFF, 0xFFFF, 0xFF), 0);
        ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
        EXPECT_EQ(r.fis()[kFisCommand], d == Disk::Dma28 ? 0xE7 : 0xEA);
        EXPECT_EQ(r.ext.satl.protocol, SatlProtocolNonData);
        EXPECT_EQ(r.fisLba(), 0u);
        EXPECT_EQ(r.complete(0x50, 0), SatlCompleted);
    }
}

// ---------------------------------------------------------------- dispatch

TEST(SatlDispatch, RefusalsBeforeAndInsteadOfHandlers) {
    // The rows fix the order of the checks. NACA comes first, since it gives 5/24h even on a
    // failed device, and the device state comes next, before the opcode gets a handler. The
    // reservation opcodes get 20h, while an opcode without a handler gets 24h.
    const struct {
        const char* name;
        std::vector<UCHAR> cdb;
        bool failed;
        UCHAR key, asc;
    } cases[] = {
        {"NACA in the control byte", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0x04}, false, 5, 0x24},
        {"NACA on a failed device", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0x04}, true, 5, 0x24},
        {"any command on a failed device", cdb10(0x28, 0, 1), true, 4, 0x44},
        {"PERSISTENT RESERVE IN", {0x5E, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 5, 0x20},
        {"PERSISTENT RESERVE OUT", {0x5F, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 5, 0x20},
        {"an unknown opcode", {0xC0, 0, 0, 0, 0, 0}, false, 5, 0x24},
        {"SERVICE ACTION IN other than READ CAPACITY(16)", cdb16(0x9E, 0, 0, 0x11), false, 5, 0x24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SatlDeviceInfo info = deviceInfo(Disk::Ncq);
        if (c.failed) info.state = SatlDeviceFailed;
        Request r(c.cdb, 512);
        EXPECT_EQ(r.translate(&info), SatlCheckCondition);
        r.expectSense(c.key, c.asc, 0);
        EXPECT_EQ(r.fis()[kFisCommand], 0);
    }
}

TEST(SatlDispatch, CdbLengthIsChecked) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    // Cdb has 16 bytes, so 17 and 255 would lead a reader past its end, and with 0 there is no
    // opcode to trust. The CDB itself is a valid READ(10), which leaves the length as the only
    // reason to refuse.
    for (UCHAR length : {UCHAR(0), UCHAR(17), UCHAR(255)}) {
        Request r(cdb10(0x28, 0, 1), 512);
        r.srb.CdbLength = length;
        EXPECT_EQ(r.translate(&info), SatlCheckCondition) << int(length);
        r.expectSense(5, 0x24, 0);
    }
}

// ---------------------------------------------------------------- completion and sense

TEST(SatlCompletion, AtaErrorsBecomeSense) {
    // Each error bit has its own sense, and when several are set the order of the checks decides:
    // 0x42 is uncorrectable plus no medium and reports no medium. An error status without an error
    // bit counts as an aborted command. Bit 0x40 on a write means write protected (7/27h); on a
    // read it is a medium error with an LBA, which the next test covers.
    const struct {
        const char* name;
        UCHAR op;
        UCHAR error;
        UCHAR key, asc, ascq;
    } cases[] = {
        {"no medium", 0x28, 0x02, 2, 0x3A, 0},
        {"media changed", 0x28, 0x20, 6, 0x28, 0},
        {"removal requested", 0x28, 0x08, 6, 0x5A, 1},
        {"ID not found", 0x2A, 0x10, 5, 0x21, 0},
        {"uncorrectable on a write", 0x2A, 0x40, 7, 0x27, 0},
        {"interface CRC", 0x28, 0x80, 0x0B, 0x47, 3},
        {"aborted", 0x28, 0x04, 0x0B, 0, 0},
        {"no error bit", 0x28, 0x00, 0x0B, 0, 0},
        {"no medium wins", 0x28, 0x42, 2, 0x3A, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SatlDeviceInfo info = deviceInfo(Disk::Ncq);
        Request r(cdb10(c.op, 0, 1), 512);
        ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
        EXPECT_EQ(r.complete(0x51, c.error), SatlCheckCondition);
        r.expectSense(c.key, c.asc, c.ascq);
        // None of these errors changes the device state; only a device fault does, as
        // DeviceFaultFailsTheDeviceForGood shows.
        EXPECT_EQ(info.state, SatlDeviceActive);
    }
}

TEST(SatlCompletion, UncorrectableReadNamesTheFailingBlock) {
    // Fixed sense has 32 bits for the LBA. 0x89ABCDEF fits and sets the valid bit; 0xFEDCBA987654
    // leaves only BA987654 there with the valid bit clear, so the initiator does not take it for
    // the address. Descriptor sense holds the whole number.
    const struct {
        const char* name;
        bool descriptor;
        ULONG64 lba;
    } cases[] = {
        {"fixed, 32-bit LBA", false, 0x89ABCDEFull},
        {"fixed, 48-bit LBA", false, 0xFEDCBA987654ull},
        {"descriptor", true, 0xFEDCBA987654ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SatlDeviceInfo info = deviceInfo(Disk::Ncq);
        info.descriptorSense = c.descriptor;
        Request r(cdb16(0x88, 0, 8), 4096);
        // Room for the 20 bytes of descriptor sense, with bytes left over to show where the
        // writing stops.
        r.srb.SenseInfoBufferLength = 32;
        ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
        UCHAR* d2h = r.receivedFis + kReceivedFisD2hOffset;
        d2h[0] = 0x34;
        const ULONG at[6] = {kFisLba0, kFisLba1, kFisLba2, kFisLba3, kFisLba4, kFisLba5};
        // The device's FIS holds the LBA at the same offsets as a command FIS, lowest byte first.
        for (int i = 0; i < 6; ++i) d2h[at[i]] = UCHAR(c.lba >> (8 * i));
        EXPECT_EQ(r.complete(0x51, 0x40), SatlCheckCondition);
        EXPECT_EQ(r.ext.satl.step, SatlStepFinished);
        EXPECT_EQ(r.srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        if (c.descriptor) {
            // Byte 7 is the length after the header, 20 - 8 = 12. The information descriptor
            // follows: type 0, length 0x0A, valid bit 0x80, then the LBA as eight bytes, of which
            // the upper two are 0.
            const UCHAR expected[20] = {0x72, 3, 0x11, 0, 0, 0, 0, 12, 0x00, 0x0A, 0x80, 0,
                                        0,    0, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54};
            EXPECT_EQ(std::memcmp(r.sense, expected, 20), 0);
            EXPECT_EQ(r.sense[20], 0xCC);
        } else {
            EXPECT_EQ(r.sense[0], c.lba <= 0xFFFFFFFFull ? 0xF0 : 0x70);
            EXPECT_EQ(r.sense[2], 3);
            const ULONG info32 = ULONG(r.sense[3]) << 24 | r.sense[4] << 16 | r.sense[5] << 8 | r.sense[6];
            EXPECT_EQ(info32, ULONG(c.lba));
            EXPECT_EQ(r.sense[7], 10);
            EXPECT_EQ(r.sense[12], 0x11);
            EXPECT_EQ(r.sense[13], 0);
            // Bit 7 of byte 15 marks the sense-key-specific bytes as valid; it is separate from
            // the valid bit in byte 0, which covers the LBA.
            EXPECT_EQ(r.sense[15], 0x80);
            EXPECT_EQ(r.sense[18], 0xCC);  // fixed sense is 18 bytes
        }
    }
}

TEST(SatlCompletion, DeviceFaultFailsTheDeviceForGood) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    Request r(cdb10(0x2A, 0, 1), 512);
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    // Status 0x21 has bit 5, device fault, along with the error bit. The error register is 0, so
    // the fault must be recognised from the status alone.
    EXPECT_EQ(r.complete(0x21, 0), SatlCheckCondition);
    r.expectSense(4, 0x44, 0);
    EXPECT_EQ(info.state, SatlDeviceFailed);
    // Even the flush is refused now, which a stopped device still accepts. The check condition
    // comes without any command to the disk.
    for (auto cdb : {cdb10(0x28, 0, 1), cdb10(0x35, 0, 0), cdb10(0x2F, 0, 1)}) {
        Request next(cdb, 512);
        EXPECT_EQ(next.translate(&info), SatlCheckCondition);
        next.expectSense(4, 0x44, 0);
        EXPECT_EQ(next.fis()[kFisCommand], 0);
    }
    // A rebuild of the summary leaves the state to the device class.
    Identify id = identifyOf(Disk::Ncq);
    // The rebuild renews flags, sizes and limits but not the state, so reading IDENTIFY again does
    // not bring a failed device back.
    satlUpdateDeviceInfo(&info, id.data);
    EXPECT_EQ(info.state, SatlDeviceFailed);
}

TEST(SatlSense, DescriptorFormatByCommandFamily) {
    // The CDB's opcode decides which descriptors follow the 8-byte header. Commands that address
    // blocks get a 12-byte information descriptor, REASSIGN BLOCKS gets 24 bytes, and the flush,
    // VERIFY and INQUIRY get the header alone.
    const struct {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG total;
        UCHAR firstDescriptor;
    } cases[] = {
        {"READ(10)", cdb10(0x28, 0, 1), 20, 0x00},
        {"WRITE AND VERIFY(16)", cdb16(0x8E, 0, 1), 20, 0x00},
        {"SYNCHRONIZE CACHE", cdb10(0x35, 0, 0), 8, 0},
        {"VERIFY(10)", cdb10(0x2F, 0, 1), 8, 0},
        {"REASSIGN BLOCKS", {0x07, 0, 0, 0, 0, 0}, 32, 0x01},
        {"WRITE LONG(10)", cdb10(0x3F, 0, 0), 24, 0x05},
        {"ATA PASS-THROUGH(16)", cdb16(0x85, 0, 0), 22, 0x09},
        {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SatlDeviceInfo info = deviceInfo(Disk::Ncq);
        info.descriptorSense = 1;
        Request r(c.cdb, 512);
        r.srb.SenseInfoBufferLength = 32;
        SatlContext* ctx = &r.ext.satl;
        // No translate runs in this test, so the context's device pointer must be set by hand:
        // satlSetSense chooses the format by that summary.
        ctx->device = &info;
        satlSetSense(ctx, &r.srb, SCSISTAT_CHECK_CONDITION, 5, 0x21, 0);
        EXPECT_EQ(r.sense[0], 0x72);
        EXPECT_EQ(r.sense[1], 5);
        EXPECT_EQ(r.sense[2], 0x21);
        EXPECT_EQ(r.sense[3], 0);
        EXPECT_EQ(r.sense[7], c.total - 8);
        if (c.total > 8) {
            EXPECT_EQ(r.sense[8], c.firstDescriptor);
        }
        // The 32 bytes for REASSIGN BLOCKS fill the array, so there is no byte after them to look
        // at.
        if (c.total < 32) {
            EXPECT_EQ(r.sense[c.total], 0xCC);
        }
    }
}

TEST(SatlSense, SenseStaysInsideTheSrbBuffer) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    for (UCHAR descriptor : {UCHAR(0), UCHAR(1)}) {
        info.descriptorSense = descriptor;
        Request r(cdb10(0x28, 0, 1), 512);
        // 8 bytes are less than either format needs. The sense is cut at the SRB's length, unlike
        // the base device's sense, which is dropped when it does not fit.
        r.srb.SenseInfoBufferLength = 8;
        ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
        EXPECT_EQ(r.complete(0x51, 0x40), SatlCheckCondition);
        // The received FIS is all zero here, and LBA 0 is a valid address, so fixed sense has the
        // valid bit set.
        EXPECT_EQ(r.sense[0], descriptor ? 0x72 : 0xF0);
        for (int i = 8; i < 32; ++i) EXPECT_EQ(r.sense[i], 0xCC) << i;

        Request none(cdb10(0x28, 0, 1), 4096);
        // The length still says 18 while the pointer is null, so the pointer has to be checked
        // too. One block against 4096 bytes is refused, and the SCSI status must be set even with
        // nowhere to put the sense.
        none.srb.SenseInfoBuffer = nullptr;
        none.srb.SenseInfoBufferLength = 18;
        EXPECT_EQ(none.translate(&info), SatlCheckCondition);  // length mismatch
        EXPECT_EQ(none.srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    }
}

// ---------------------------------------------------------------- device summary

TEST(SatlDeviceInfoTest, FlagsFromIdentify) {
    // Each row sets one word, so the flag it names cannot come from another. Word 76 bit 8 gives
    // two, as FUA comes with NCQ. Word 217 is a number and not a bit mask: 1 means non-rotating,
    // while 0x1C20 is 7200 rpm.
    const struct {
        ULONG word;
        USHORT value;
        USHORT flag;
    } cases[] = {
        {49, 1 << 8, SatlDmaSupported},
        {76, 1 << 8, SatlNcqInUse | SatlFuaSupported},
        {83, 1 << 10, SatlLba48},
        {82, 1 << 0, SatlSmartSupported},
        {0, 1 << 7, SatlRemovableMedia},
        {85, 1 << 0, SatlSmartEnabled},
        {119, 1 << 2, SatlWriteUncorrectableSupported},
        {106, 1 << 13, SatlMultipleLogicalPerPhysical},
        {84, 1 << 1, SatlSelfTestSupported},
        {217, 1, SatlNonRotating},
        {217, 0x1C20, 0},  // a rotation rate
        {169, 1 << 0, SatlTrimSupported},
        {69, 1 << 14, SatlDeterministicReadAfterTrim},
        {69, 1 << 5, SatlZeroesAfterTrim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("word " + std::to_string(c.word));
        SatlDeviceInfo info{};
        // Starting from all ones shows that the rebuild clears what IDENTIFY no longer supports,
        // and leaves only the two flags that belong to the controller.
        info.flags = 0xFFFF;  // a rebuild keeps only the controller's choices
        info.maxQueueDepth = 31;
        Identify id;
        id.word(c.word, c.value);
        satlUpdateDeviceInfo(&info, id.data);
        EXPECT_EQ(info.flags, USHORT(SatlNcqAllowed | SatlIgnoreFua | c.flag));
    }
    // NCQ needs the controller's consent.
    EXPECT_FALSE(deviceInfo(Disk::Ncq, false, false).has(SatlNcqInUse));
    // Without NCQ the FUA flag is off as well, since FUA is only sent in the NCQ form.
    EXPECT_FALSE(deviceInfo(Disk::Ncq, false, false).has(SatlFuaSupported));
}

TEST(SatlDeviceInfoTest, DepthSectorSizeAndLimitsFromIdentify) {
    // Word 75 holds the depth minus one, and the preset 31 is the upper limit, so 7 gives 8 and 31
    // gives 31 rather than 32. Sector sizes count 16-bit words: 260 is 520 bytes. A size that is
    // unusable falls back to 512: 0x80000000 words would be 2^32 bytes, 0 in 32 bits, and word 118
    // = 1 means 131072 bytes. A zero word 105 still leaves one DSM block.
    const struct {
        const char* name;
        Identify id;
        bool allowNcq;
        UCHAR depth;
        ULONG sectorSize;
        USHORT dsmBlocks;
    } cases[] = {
        {"queue depth 8", Identify().bit(76, 8).word(75, 7), true, 8, 512, 1},
        {"queue depth 32 on 31 slots", Identify().bit(76, 8).word(75, 31), true, 31, 512, 1},
        {"no NCQ keeps the depth", Identify().word(75, 3), true, 31, 512, 1},
        {"NCQ refused keeps the depth", Identify().bit(76, 8).word(75, 3), false, 31, 512, 1},
        {"4 KiB sectors", Identify().word(106, 0x5000).word(117, 2048), true, 31, 4096, 1},
        {"520-byte sectors", Identify().word(106, 0x5000).word(117, 260), true, 31, 520, 1},
        {"word 106 not valid", Identify().word(106, 0x1000).word(117, 2048), true, 31, 512, 1},
        {"size bit clear", Identify().word(106, 0x4000).word(117, 2048), true, 31, 512, 1},
        {"zero words per sector", Identify().word(106, 0x5000), true, 31, 512, 1},
        {"a size that overflows", Identify().word(106, 0x5000).word(117, 0).word(118, 0x8000), true, 31, 512, 1},
        {"a size beyond reason", Identify().word(106, 0x5000).word(117, 0).word(118, 1), true, 31, 512, 1},
        {"DSM blocks", Identify().word(105, 8), true, 31, 512, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SatlDeviceInfo info{};
        info.flags = c.allowNcq ? SatlNcqAllowed : 0;
        info.maxQueueDepth = 31;
        satlUpdateDeviceInfo(&info, c.id.data);
        EXPECT_EQ(info.maxQueueDepth, c.depth);
        EXPECT_EQ(info.sectorSize, c.sectorSize);
        EXPECT_EQ(info.maxDsmBlocks, c.dsmBlocks);
        EXPECT_EQ(info.maxTransferBytes, 0x20000u);
    }
    Identify micro;
    micro.word(234, 1).word(235, 0x400);
    SatlDeviceInfo info{};
    satlUpdateDeviceInfo(&info, micro.data);
    EXPECT_EQ(info.minMicrocodeBlocks, 1);
    EXPECT_EQ(info.maxMicrocodeBlocks, 0x400);
}

}  // namespace

// ---- commands the translation answers itself

namespace emulated {

// IDENTIFY data of a disk with a model, serial and firmware text and a capacity.
Identify namedDisk(ULONG64 sectors, const char* firmware = "FW01    ") {
    // Builds on the NCQ disk, whose IDENTIFY agrees with the summary that the tests below pass
    // along with it.
    Identify id = identifyOf(Disk::Ncq);
    auto text = [&](ULONG firstWord, const char* s, ULONG chars) {
        for (ULONG i = 0; i < chars; i += 2) {
            // ATA text has the first character of each pair in the high byte of its word, and
            // shorter strings are filled with spaces. The field length must be even, since two
            // characters are stored at a time.
            const UCHAR a = i < std::strlen(s) ? static_cast<UCHAR>(s[i]) : ' ';
            const UCHAR b = i + 1 < std::strlen(s) ? static_cast<UCHAR>(s[i + 1]) : ' ';
            id.word(firstWord + i / 2, static_cast<USHORT>(a << 8 | b));
        }
    };
    // The literal is split because A is a hex digit: written as one string, the escape would
    // swallow the letter. The control character is there for the serial page, which has to turn it
    // into a space.
    text(10, "SER\x01" "AL42", 20);
    text(23, firmware, 8);
    text(27, "Emulated Disk Model", 40);
    // Bit 10 of word 86 says that 48-bit addressing is enabled, which makes words 100 to 103 the
    // capacity. They are filled from the low 16 bits up.
    id.bit(86, 10);
    for (ULONG w = 0; w < 4; ++w) id.word(100 + w, static_cast<USHORT>(sectors >> (16 * w)));
    id.word(217, 7200);
    return id;
}

// Runs the request to its answer: an IDENTIFY the device serves from its copy.
SatlResult answer(Request& r, SatlDeviceInfo* info, const Identify& id) {
    SatlResult t = r.translate(info);
    // An answer that needs no disk, or a refusal, ends here; only requests that need the IDENTIFY
    // data go on.
    if (t != SatlSendAtaCommand) return t;
    EXPECT_EQ(r.fis()[kFisCommand], 0xEC);
    // The translation reads the IDENTIFY data through this pointer when the command completes, so
    // it must be set before complete. The cast only removes const for the field's type.
    r.ext.dataPointer = const_cast<UCHAR*>(id.data);
    return r.complete(0x50, 0);
}

struct EmulatedCase {
    const char* name;
    std::vector<UCHAR> cdb;
    // Serves as both the SRB's transfer length and the size of the real buffer.
    ULONG buffer;
    SatlResult result;
    // How many bytes the answer has. When it is smaller than the buffer, the result is
    // SatlCompletedShort instead of SatlCompleted.
    ULONG produced;
    std::vector<UCHAR> prefix;  // the answer's first bytes
};

class Emulated : public ::testing::TestWithParam<EmulatedCase> {};

TEST_P(Emulated, AnswersFromIdentifyData) {
    const EmulatedCase& c = GetParam();
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    // 5,000,000,000 sectors is 0x12A05F200. That exceeds 32 bits, so READ CAPACITY(10) must say
    // FFFFFFFF, while READ CAPACITY(16) gives the last block, 0x12A05F1FF.
    Identify id = namedDisk(5'000'000'000ull);
    Request r(c.cdb, c.buffer);
    std::vector<UCHAR> data(c.buffer, 0xEE);
    r.srb.DataBuffer = data.data();
    EXPECT_EQ(answer(r, &info, id), c.result);
    EXPECT_EQ(r.ext.satl.produced, c.produced);
    // This has to hold before the next line builds a vector from the first prefix.size() bytes of
    // the buffer.
    ASSERT_LE(c.prefix.size(), data.size());
    EXPECT_EQ(std::vector<UCHAR>(data.begin(), data.begin() + static_cast<long>(c.prefix.size())), c.prefix);
}

// Lengths inside the answers leave out their own field. MODE SENSE(10) gives 8 header bytes, a
// 16-byte descriptor and a 20-byte caching page, 44 in all, and says 0x2A = 42; MODE SENSE(6)
// gives 4 + 20 = 24 and says 0x17 = 23. The names become test names, so they must be unique and
// hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Commands, Emulated,
    ::testing::Values(
        EmulatedCase{"Inquiry36", {0x12, 0, 0, 0, 36, 0}, 36, SatlCompleted, 36,
                     {0x00, 0x00, 0x05, 0x02, 0x41, 0, 0, 0x02, 'A', 'T', 'A', ' ', ' ', ' ', ' ', ' ', 'E', 'm', 'u'}},
        EmulatedCase{"Inquiry96Gives70", {0x12, 0, 0, 0, 96, 0}, 96, SatlCompletedShort, 70, {0x00}},
        EmulatedCase{"SerialPageCleansTheText", {0x12, 1, 0x80, 0, 24, 0}, 24, SatlCompleted, 24,
                     {0x00, 0x80, 0x00, 0x14, 'S', 'E', 'R', ' ', 'A', 'L', '4', '2', ' '}},
        EmulatedCase{"ReadCapacity10OfALargeDisk", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SatlCompleted, 8,
                     {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}},
        EmulatedCase{"ReadCapacity16", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, SatlCompleted, 32,
                     {0x00, 0x00, 0x00, 0x01, 0x2A, 0x05, 0xF1, 0xFF, 0x00, 0x00, 0x02, 0x00}},
        EmulatedCase{"CharacteristicsPage", {0x12, 1, 0xB1, 0, 0x40, 0}, 0x40, SatlCompleted, 0x40,
                     {0x00, 0xB1, 0x00, 0x3C, 0x1C, 0x20}},
        // LLBAA without DBD: LONGLBA and a 16-byte descriptor with the whole capacity.
        EmulatedCase{"ModeSense10LongLba", {0x5A, 0x10, 0x08, 0, 0, 0, 0, 0, 64, 0}, 64, SatlCompletedShort, 44,
                     {0x00, 0x2A, 0x00, 0x10, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x2A, 0x05, 0xF2, 0x00,
                      0, 0, 0, 0, 0x00, 0x00, 0x02, 0x00, 0x08, 0x12}},
        // Changeable values whatever the disk's settings.
        EmulatedCase{"ModeSense6CachingChangeable", {0x1A, 0x08, 0x48, 0, 32, 0}, 32, SatlCompletedShort, 24,
                     {0x17, 0x00, 0x10, 0x00, 0x08, 0x12, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EmulatedCommands, AnswersWithoutTheDiskAndRefusesWhatIsMalformed) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    // REPORT LUNS and the page list are answered at once.
    std::vector<UCHAR> data(16, 0xEE);
    Request luns({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16);
    luns.srb.DataBuffer = data.data();
    EXPECT_EQ(luns.translate(&info), SatlCompleted);
    // The first four bytes say that the list is 8 bytes long, which is one entry, LUN 0. The last
    // eight bytes were 0xEE and must have been written as zeros.
    EXPECT_EQ(data, std::vector<UCHAR>({0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<UCHAR> pages(64, 0xEE);
    Request list({0x12, 1, 0x00, 0, 64, 0}, 64);
    list.srb.DataBuffer = pages.data();
    EXPECT_EQ(list.translate(&info), SatlCompletedShort);
    // Eleven bytes are the 4-byte page header and seven page codes.
    EXPECT_EQ(list.ext.satl.produced, 11u);
    // A buffer shorter than the allocation length, a page code without EVPD, an unknown page.
    for (auto cdb : std::vector<std::vector<UCHAR>>{{0x12, 0, 0, 0, 96, 0}, {0x12, 0, 0x80, 0, 8, 0}, {0x12, 1, 0x42, 0, 8, 0}}) {
        std::vector<UCHAR> small(8);
        Request r(cdb, 8);
        r.srb.DataBuffer = small.data();
        EXPECT_EQ(r.translate(&info), SatlCheckCondition);
        EXPECT_EQ(r.sense[2] & 0x0F, 0x05);
        EXPECT_EQ(r.sense[12], 0x24);
    }
    // TEST UNIT READY asks the disk its power mode.
    Request tur({0x00, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(tur.translate(&info), SatlSendAtaCommand);
    // 0xE5 is CHECK POWER MODE, which moves no data and does not wake the disk.
    EXPECT_EQ(tur.fis()[kFisCommand], 0xE5);
    EXPECT_EQ(tur.complete(0x50, 0), SatlCompleted);
}

TEST(EmulatedCommands, StopUnitFlushesFirstThenStandsByAndTheDiskCountsAsStopped) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    Request stop({0x1B, 0, 0, 0, 0x00, 0}, 0);
    ASSERT_EQ(stop.translate(&info), SatlSendAtaCommand);
    // The cache is flushed (0xE7) before STANDBY IMMEDIATE (0xE0) is sent, and Reissue links the
    // two. In the other order the flush would have to spin the disk up again.
    EXPECT_EQ(stop.fis()[kFisCommand], 0xE7);
    ASSERT_EQ(stop.complete(0x50, 0), SatlReissue);
    ASSERT_EQ(stop.translate(&info), SatlSendAtaCommand);
    EXPECT_EQ(stop.fis()[kFisCommand], 0xE0);
    EXPECT_EQ(stop.complete(0x50, 0), SatlCompleted);
    EXPECT_EQ(info.state, SatlDeviceStopped);
    Request tur({0x00, 0, 0, 0, 0, 0}, 0);
    // A stopped disk is reported as not ready from the summary alone, without asking it for its
    // power mode.
    EXPECT_EQ(tur.translate(&info), SatlCheckCondition);
    EXPECT_EQ(tur.sense[2] & 0x0F, 0x02);
    Request start({0x1B, 0, 0, 0, 0x01, 0}, 0);
    ASSERT_EQ(start.translate(&info), SatlSendAtaCommand);
    // START UNIT sends a read verify (0x40): it makes the disk reach its medium and so spin up,
    // but transfers nothing. The state is active again after it completes.
    EXPECT_EQ(start.fis()[kFisCommand], 0x40);
    EXPECT_EQ(start.complete(0x50, 0), SatlCompleted);
    EXPECT_EQ(info.state, SatlDeviceActive);
}

}  // namespace emulated

namespace modeselect {

std::vector<UCHAR> powerConditionList(ULONG timer) {
    // A 4-byte mode header, left zero so that no block descriptors follow it, then the 12-byte
    // power condition page: code 0x1A and length 0x0A.
    std::vector<UCHAR> list(4 + 12, 0);
    list[4] = 0x1A;
    list[5] = 0x0A;
    list[7] = 0x01;  // STANDBY
    // The timer is at bytes 8 to 11 of the page, high byte first, which is 12 to 15 of the list.
    for (int i = 0; i < 4; ++i) list[12 + i] = UCHAR(timer >> (24 - 8 * i));
    return list;
}

// The standby timer in 100 ms units and the ATA STANDBY count that stands for it.
TEST(ModeSelect, PowerConditionTimerBecomesTheStandbyCount) {
    // Counts up to 240 are units of 5 s: 6000 is 600 s, so 120. From 241 on they are units of 30
    // min: 17999 is just under 30 min and rounds up to 241, and 36000 is 60 min, so 242. Between
    // these ranges 252 means 21 min and 255 means 21 min 15 s. 198001 is just over 5.5 h, the end
    // of the half-hour range, and gives 253. A timer of 0 means standby now, 0xE0.
    const struct {
        ULONG timer;
        UCHAR command;
        UCHAR count;
    } rows[] = {{6000, 0xE2, 120}, {1, 0xE2, 1}, {12000, 0xE2, 240}, {12600, 0xE2, 252}, {12750, 0xE2, 255},
                {17999, 0xE2, 241}, {36000, 0xE2, 242}, {198001, 0xE2, 253}, {0, 0xE0, 0}};
    for (const auto& row : rows) {
        SatlDeviceInfo info = deviceInfo(Disk::Ncq);
        Identify id = identifyOf(Disk::Ncq);
        // Bit 13 of word 49 says that the disk follows the standard standby timer values; the
        // second half of this test leaves it out.
        id.bit(49, 13);
        std::vector<UCHAR> list = powerConditionList(row.timer);
        Request r({0x15, 0x10, 0, 0, UCHAR(list.size()), 0}, ULONG(list.size()));
        r.srb.DataBuffer = list.data();
        // Unlike the emulated answers, this page needs the IDENTIFY data in translate already, to
        // decide whether the timer can be set at all.
        r.ext.dataPointer = id.data;
        ASSERT_EQ(r.translate(&info), SatlSendAtaCommand) << row.timer;
        EXPECT_EQ(r.fis()[kFisCommand], row.command) << row.timer;
        EXPECT_EQ(r.fis()[kFisCount], row.count) << row.timer;
        // STANDBY IMMEDIATE sets no timer, so the remembered code is checked only for 0xE2.
        if (row.command == 0xE2) EXPECT_EQ(info.standbyTimerCode, row.count) << row.timer;
        EXPECT_EQ(r.complete(0x50, 0), SatlCompletedShort);
    }
    // A disk without standby timer values refuses the page.
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    Identify id = identifyOf(Disk::Ncq);
    std::vector<UCHAR> list = powerConditionList(6000);
    Request r({0x15, 0x10, 0, 0, UCHAR(list.size()), 0}, ULONG(list.size()));
    r.srb.DataBuffer = list.data();
    r.ext.dataPointer = id.data;
    EXPECT_EQ(r.translate(&info), SatlCheckCondition);
    // 26h blames the parameter list, not the CDB, because the MODE SELECT itself is well formed.
    r.expectSense(0x05, 0x26, 0x00);
}

TEST(ModeSelect, CachingPageSendsTwoSetFeaturesAndMalformedListsAreRefused) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    // The page's flags stay zero: write cache enable clear asks for the cache to be off (0x82),
    // and read-ahead disable clear asks for read-ahead to be on (0xAA). ATA needs one SET FEATURES
    // for each, hence the reissue.
    std::vector<UCHAR> list(4 + 20, 0);
    list[4] = 0x08;
    list[5] = 0x12;
    Request r({0x15, 0x10, 0, 0, UCHAR(list.size()), 0}, ULONG(list.size()));
    r.srb.DataBuffer = list.data();
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    EXPECT_EQ(r.fis()[kFisCommand], 0xEF);
    EXPECT_EQ(r.fis()[kFisFeatures], 0x82);
    ASSERT_EQ(r.complete(0x50, 0), SatlReissue);
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    EXPECT_EQ(r.fis()[kFisFeatures], 0xAA);
    EXPECT_EQ(r.complete(0x50, 0), SatlCompletedShort);

    struct Bad {
        const char* name;
        std::vector<UCHAR> cdb;
        std::vector<UCHAR> list;
        // Tells where the fault lies: 24h is the CDB, as with a missing PF bit, and 26h the
        // parameter list.
        UCHAR asc;
    };
    std::vector<UCHAR> cut = {0, 0, 0, 0, 0x08, 0x12, 0x04, 0, 0, 0};  // a caching page cut after 6 bytes
    std::vector<UCHAR> badDescriptors = {0, 0, 0, 0xF0, 0x08, 0x12};     // descriptors said past the list: no change
    std::vector<UCHAR> ps = list;
    ps[4] |= 0x40;
    const Bad rows[] = {
        {"no PF", {0x15, 0, 0, 0, UCHAR(list.size()), 0}, list, 0x24},
        {"page cut short", {0x15, 0x10, 0, 0, UCHAR(cut.size()), 0}, cut, 0x26},
        {"PS set", {0x15, 0x10, 0, 0, UCHAR(ps.size()), 0}, ps, 0x26},
    };
    for (const Bad& b : rows) {
        // A copy, because the row is const and the SRB's data pointer is not.
        std::vector<UCHAR> data = b.list;
        Request bad(b.cdb, ULONG(data.size()));
        bad.srb.DataBuffer = data.data();
        EXPECT_EQ(bad.translate(&info), SatlCheckCondition) << b.name;
        bad.expectSense(0x05, b.asc, 0x00);
    }
    std::vector<UCHAR> data = badDescriptors;
    Request none({0x15, 0x10, 0, 0, UCHAR(data.size()), 0}, ULONG(data.size()));
    none.srb.DataBuffer = data.data();
    // The list names descriptors that reach past its end, so no page is found in it. That counts
    // as success, and no command is sent.
    EXPECT_EQ(none.translate(&info), SatlCompleted);
}

TEST(LogSense, PageControlOtherThanCurrentCumulativeFailsWithoutSense) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    std::vector<UCHAR> data(64);
    // The top two bits of byte 2 are the page control. They are 0 here, while the self-test page
    // below is asked for with 0x50: control 1, page 0x10.
    Request r({0x4D, 0, 0x00, 0, 0, 0, 0, 0, 64, 0}, 64);
    r.srb.DataBuffer = data.data();
    EXPECT_EQ(r.translate(&info), SatlFailed);
    EXPECT_EQ(r.ext.satl.senseSet, 0);
}

}  // namespace modeselect

namespace passthrough {

// Builds the 16-byte form. Byte 1 has the multiple count in its top three bits and the protocol in
// bits 4:1; byte 2 has the transfer flags. The sector count is fixed at 1, so a data command moves
// 512 bytes when byte 2 says that the count gives the length.
std::vector<UCHAR> ataPassThrough16(UCHAR protocol, UCHAR byte2, UCHAR command, UCHAR features = 0,
                                    UCHAR multiple = 0) {
    std::vector<UCHAR> c(16, 0);
    c[0] = 0x85;
    c[1] = static_cast<UCHAR>(multiple << 5 | protocol << 1);
    c[2] = byte2;
    c[4] = features;
    c[6] = 1;
    c[14] = command;
    return c;
}

struct PassCase {
    const char* name;
    std::vector<UCHAR> cdb;
    ULONG buffer;
    SatlResult result;
    UCHAR command;      // the FIS's, when sent
    UCHAR direction;
    // What the translation settles on, which can differ from the CDB: 3 is non-data and 4 is PIO
    // data in.
    UCHAR protocol;
};

TEST(AtaPassThrough, ClassifiesCommandsAndChecksDirections) {
    // Byte 2 = 0x0E is T_DIR (from the device), lengths in blocks, and the count field as the
    // length. The opcode decides what a command really does: a flush named PIO in is sent as
    // non-data, and a data-in command without T_DIR is refused. For SMART the features byte
    // decides: 0xD0 reads data, 0xDA does not.
    const PassCase rows[] = {
        {"IDENTIFY without T_DIR", ataPassThrough16(4, 0x0E & ~0x08, 0xEC), 512, SatlCheckCondition, 0, 0, 0},
        {"IDENTIFY", ataPassThrough16(4, 0x0E, 0xEC), 512, SatlSendAtaCommand, 0xEC, SatlDataIn, 4},
        // A reset protocol is no command to send: IDENTIFY would run without its data.
        {"IDENTIFY under hard reset", ataPassThrough16(0, 0, 0xEC), 512, SatlCheckCondition, 0, 0, 0},
        {"IDENTIFY under software reset", ataPassThrough16(1, 0, 0xEC), 512, SatlCheckCondition, 0, 0, 0},
        {"FLUSH CACHE named PIO in goes without data", ataPassThrough16(4, 0x0E, 0xE7), 512, SatlSendAtaCommand, 0xE7,
         SatlNoData, 3},
        {"READ SECTORS with MULTIPLE_COUNT", ataPassThrough16(4, 0x0E, 0x20, 0, 1), 512, SatlCheckCondition, 0, 0, 0},
        {"READ MULTIPLE with MULTIPLE_COUNT", ataPassThrough16(4, 0x0E, 0xC4, 0, 1), 512, SatlSendAtaCommand, 0xC4,
         SatlDataIn, 4},
        {"SMART READ DATA keeps its protocol", ataPassThrough16(4, 0x0E, 0xB0, 0xD0), 512, SatlSendAtaCommand, 0xB0,
         SatlDataIn, 4},
        {"SMART RETURN STATUS is non-data", ataPassThrough16(4, 0x0E, 0xB0, 0xDA), 512, SatlSendAtaCommand, 0xB0,
         SatlNoData, 3},
    };
    for (const PassCase& row : rows) {
        SatlDeviceInfo info = deviceInfo(Disk::Ncq);
        std::vector<UCHAR> data(row.buffer);
        Request r(row.cdb, row.buffer);
        r.srb.DataBuffer = data.data();
        r.srb.SenseInfoBufferLength = 32;
        EXPECT_EQ(r.translate(&info), row.result) << row.name;
        // Pass-through results are reported in descriptor sense, so the translation switches the
        // summary to that format while the command is out. The refusals leave the switch off, and
        // so use the device's own format.
        EXPECT_EQ(info.descriptorSense, row.result == SatlSendAtaCommand ? 1 : 0) << row.name << ": sense format";
        if (row.result != SatlSendAtaCommand) {
            EXPECT_EQ(r.sense[0], 0x70) << row.name << ": the refusal in the device's own format";
            continue;
        }
        EXPECT_EQ(r.fis()[kFisCommand], row.command) << row.name;
        EXPECT_EQ(r.ext.satl.direction, row.direction) << row.name;
        EXPECT_EQ(r.ext.satl.protocol, row.protocol) << row.name;
        // The caller offered 512 bytes, but the command moves none, so the SRB must report 0
        // transferred.
        if (row.direction == SatlNoData) EXPECT_EQ(r.srb.DataTransferLength, 0u) << row.name;
        EXPECT_EQ(r.complete(0x50, 0), SatlCompleted) << row.name;
        // The summary belongs to the device, not to the request. If the switch stayed on, later
        // commands would get sense in the wrong format.
        EXPECT_EQ(info.descriptorSense, 0) << row.name << ": sense format restored";
    }
}

TEST(AtaPassThrough, CheckConditionRequestedReturnsTheRegistersInDescriptorSense) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    // Protocol 3 is non-data, and 0x20 in byte 2 is CK_COND, which asks for the ATA registers back
    // even after success.
    Request r(ataPassThrough16(3, 0x20, 0xE5), 0);
    r.srb.SenseInfoBufferLength = 32;
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    UCHAR* d2h = r.receivedFis + kReceivedFisD2hOffset;
    d2h[0] = 0x34;
    // Byte 2 of the device's FIS is the status and byte 12 the count, which is where CHECK POWER
    // MODE returns its answer.
    d2h[2] = 0x50;
    d2h[12] = 0xFF;  // CHECK POWER MODE: active
    // The result is SatlCompleted although the SCSI status is CHECK CONDITION: the command
    // succeeded, and the sense is only the way to return its registers.
    EXPECT_EQ(r.complete(0x50, 0), SatlCompleted);
    EXPECT_EQ(r.srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    const std::vector<UCHAR> sense(r.sense, r.sense + 22);
    // Key 1 with 00h/1Dh says that ATA information is available. The length is 22 - 8 = 14, then
    // the ATA status descriptor, type 9 and length 0x0C, has the count 0xFF at byte 13 and the
    // status 0x50 at byte 21.
    const std::vector<UCHAR> expected = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14, 0x09, 0x0C, 0, 0, 0, 0xFF,
                                         0,    0,    0,    0,    0, 0, 0, 0x50};
    EXPECT_EQ(sense, expected);
    EXPECT_EQ(info.descriptorSense, 0);
}

// UNMAP's descriptors as DATA SET MANAGEMENT entries.
struct Unmap {
    std::vector<UCHAR> list;
    // Working space for the DATA SET MANAGEMENT entries: 4096 bytes are eight 512-byte blocks, or
    // 512 entries of 8 bytes. The 0xEE fill shows what the translation wrote.
    std::vector<UCHAR> range = std::vector<UCHAR>(4096, 0xEE);
    // An 8-byte header and 16 bytes for each descriptor. The two lengths in the header differ: the
    // first counts what follows it (size - 2), the second only the descriptors. With 600
    // descriptors the list has 9608 bytes, which still fits the 16-bit fields.
    explicit Unmap(const std::vector<std::pair<ULONG64, ULONG>>& descriptors) : list(8 + 16 * descriptors.size(), 0) {
        const ULONG bytes = ULONG(16 * descriptors.size());
        list[0] = UCHAR((list.size() - 2) >> 8);
        list[1] = UCHAR(list.size() - 2);
        list[2] = UCHAR(bytes >> 8);
        list[3] = UCHAR(bytes);
        for (size_t i = 0; i < descriptors.size(); ++i) {
            // A descriptor is an 8-byte LBA and a 4-byte block count, both big-endian; its last
            // four bytes are reserved and stay zero.
            for (int b = 0; b < 8; ++b) list[8 + 16 * i + b] = UCHAR(descriptors[i].first >> (56 - 8 * b));
            for (int b = 0; b < 4; ++b) list[16 + 16 * i + b] = UCHAR(descriptors[i].second >> (24 - 8 * b));
        }
    }
    Request request() {
        Request r({0x42, 0, 0, 0, 0, 0, 0, UCHAR(list.size() >> 8), UCHAR(list.size()), 0}, ULONG(list.size()));
        r.srb.DataBuffer = list.data();
        // The entries go to this buffer and not to the SRB's, which holds the initiator's
        // descriptors and is still needed when a second command is built.
        r.ext.satl.unmapBuffer = range.data();
        r.ext.satl.unmapBufferLength = ULONG(range.size());
        return r;
    }
    // Reads an entry back as the disk would: eight bytes, low byte first, with the LBA in the low
    // 48 bits and the count in the high 16. That gives the limits of 65535 blocks an entry and
    // addresses below 2^48.
    std::pair<ULONG64, ULONG> entry(ULONG i) const {
        ULONG64 v = 0;
        for (int b = 7; b >= 0; --b) v = v << 8 | range[8 * i + b];
        return {v & 0xFFFFFFFFFFFFull, ULONG(v >> 48)};
    }
};

Identify trimDisk(USHORT word105, ULONG64 sectors) {
    Identify id = identifyOf(Disk::Ncq);
    // Word 169 bit 0 announces TRIM, and word 105 is the most 512-byte entry blocks one command
    // may carry.
    id.bit(169, 0).word(105, word105).bit(86, 10);
    for (int i = 0; i < 4; ++i) id.word(100 + i, USHORT(sectors >> (16 * i)));
    return id;
}

TEST(Unmap, ALongRangeIsSplitIntoEntriesOfAtMost65535Blocks) {
    Identify id = trimDisk(1, 1ull << 32);
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    // deviceInfo knows only the plain NCQ disk, so the summary is rebuilt from this IDENTIFY to
    // take in TRIM and the limit for a command.
    satlUpdateDeviceInfo(&info, id.data);
    Unmap u({{1000, 200000}});
    Request r = u.request();
    r.ext.dataPointer = id.data;
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    EXPECT_EQ(r.fis()[kFisCommand], 0x06);
    EXPECT_EQ(r.fis()[kFisFeatures], 0x01);
    EXPECT_EQ(r.fis()[kFisCount], 1);
    // Four entries take 32 bytes, but the command counts whole blocks, so the full 512 are sent.
    EXPECT_EQ(r.ext.satl.ataTransferBytes, 512u);
    EXPECT_EQ(u.entry(0), std::make_pair(ULONG64(1000), 65535u));
    EXPECT_EQ(u.entry(1), std::make_pair(ULONG64(1000) + 65535, 65535u));
    EXPECT_EQ(u.entry(2), std::make_pair(ULONG64(1000) + 2 * 65535, 65535u));
    // 3 * 65535 is 196605, which leaves 3395 of the 200,000 blocks.
    EXPECT_EQ(u.entry(3), std::make_pair(ULONG64(1000) + 3 * 65535, 3395u));
    // The unused part of the block must be zeroed, as an entry with a count of 0 is skipped. Left
    // at 0xEE it would name a range to trim.
    EXPECT_EQ(u.entry(4), std::make_pair(ULONG64(0), 0u));
    EXPECT_EQ(r.complete(0x50, 0), SatlCompleted);
}

TEST(Unmap, SixHundredDescriptorsTakeTwoCommandsOnADiskOfEightBlocksPerCommand) {
    Identify id = trimDisk(8, 1ull << 32);
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    satlUpdateDeviceInfo(&info, id.data);
    std::vector<std::pair<ULONG64, ULONG>> d;
    for (ULONG i = 0; i < 600; ++i) d.push_back({ULONG64(i) * 16, 8});
    Unmap u(d);
    Request r = u.request();
    r.ext.dataPointer = id.data;
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    // Eight blocks of 64 entries take 512 of the 600 descriptors; entry 511 is the last that fits.
    EXPECT_EQ(r.fis()[kFisCount], 8);
    EXPECT_EQ(u.entry(511), std::make_pair(ULONG64(511) * 16, 8u));
    ASSERT_EQ(r.complete(0x50, 0), SatlReissue);
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    // The remaining 88 entries need two blocks, which hold 128, so 1024 bytes go out. The second
    // command fills the buffer from its start again, beginning with descriptor 512.
    EXPECT_EQ(r.fis()[kFisCount], 2);
    EXPECT_EQ(r.ext.satl.ataTransferBytes, 1024u);
    EXPECT_EQ(u.entry(0), std::make_pair(ULONG64(512) * 16, 8u));
    EXPECT_EQ(u.entry(87), std::make_pair(ULONG64(599) * 16, 8u));
    // The first command left old entries here. Unless they are cleared, the second would trim
    // those ranges again.
    EXPECT_EQ(u.entry(88), std::make_pair(ULONG64(0), 0u));
    EXPECT_EQ(r.complete(0x50, 0), SatlCompleted);
}

// A range the disk cannot hold is refused whole, before anything is trimmed
// (an LBA of 2^48 or more was once cut to 48 bits and trimmed valid data).
TEST(Unmap, RangesBeyondTheDiskOr48BitsAreRefusedBeforeAnyTrim) {
    const ULONG64 sectors = 1'000'000;
    // A range may end at the disk's end but not beyond it: 999,992 + 8 is 1,000,000 and passes,
    // 999,993 + 8 is one too many. A start past the end is refused even with no blocks. In the
    // first row the valid descriptor comes first, so the whole list must be checked before an
    // entry is built.
    const struct {
        const char* name;
        std::vector<std::pair<ULONG64, ULONG>> d;
        SatlResult result;
    } rows[] = {
        {"LBA 2^48", {{0, 8}, {1ull << 48, 1}}, SatlCheckCondition},
        {"LBA 2^48 + 5 (5 once)", {{(1ull << 48) + 5, 1}}, SatlCheckCondition},
        {"ending one past the end", {{sectors - 7, 8}}, SatlCheckCondition},
        {"starting past the end with no blocks", {{sectors + 1, 0}}, SatlCheckCondition},
        {"count past a 64-bit wrap", {{~0ull - 2, 0xFFFFFFFF}}, SatlCheckCondition},
        {"ending at the end", {{sectors - 8, 8}}, SatlSendAtaCommand},
    };
    for (const auto& row : rows) {
        Identify id = trimDisk(1, sectors);
        SatlDeviceInfo info = deviceInfo(Disk::Ncq);
        satlUpdateDeviceInfo(&info, id.data);
        Unmap u(row.d);
        Request r = u.request();
        r.ext.dataPointer = id.data;
        EXPECT_EQ(r.translate(&info), row.result) << row.name;
        if (row.result == SatlCheckCondition) {
            r.expectSense(0x05, 0x21, 0x00);
            // An untouched first byte shows that the refusal came before the buffer was filled.
            EXPECT_EQ(u.range[0], 0xEE) << row.name << ": nothing filled";
        }
    }
    // Without a range buffer: ABORTED COMMAND.
    Identify id = trimDisk(1, sectors);
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    satlUpdateDeviceInfo(&info, id.data);
    Unmap u({{0, 8}});
    Request r = u.request();
    // The entries then have no place to be built. That is no fault in the request, so the key is
    // 0x0B and not 5.
    r.ext.satl.unmapBuffer = nullptr;
    r.ext.dataPointer = id.data;
    EXPECT_EQ(r.translate(&info), SatlCheckCondition);
    r.expectSense(0x0B, 0x00, 0x00);
}

TEST(ReassignBlocks, ListLengthsAreTakenIn64BitsAndEntriesStayInTheBuffer) {
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    // LONGLIST FFFFFFFFh: length + 4 wraps in 32 bits; the buffer holds 12 bytes.
    std::vector<UCHAR> list = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 2};
    // Byte 1 = 0x01 is LONGLIST, a 4-byte list length. 0xFFFFFFFF + 4 is 3 in 32 bits, which would
    // seem to fit the 12-byte buffer.
    Request wrap({0x07, 0x01, 0, 0, 0, 0}, ULONG(list.size()));
    wrap.srb.DataBuffer = list.data();
    EXPECT_EQ(wrap.translate(&info), SatlCheckCondition);
    wrap.expectSense(0x05, 0x24, 0x00);

    // Two entries: the first verifies, the second fails, is rewritten and verifies.
    std::vector<UCHAR> two = {0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 9};
    // The rewrite needs data to send, and the list buffer is not that data, so the request is
    // given space of its own.
    std::vector<UCHAR> own(4096, 0xEE);
    Request r({0x07, 0, 0, 0, 0, 0}, ULONG(two.size()));
    r.srb.DataBuffer = two.data();
    r.ext.satl.unmapBuffer = own.data();
    r.ext.satl.unmapBufferLength = 4096;
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    EXPECT_EQ(r.fis()[kFisCommand], 0x42);
    EXPECT_EQ(r.fisLba(), 5u);
    // Entry 5 reads well and needs no repair, so the request goes straight on to the next entry.
    ASSERT_EQ(r.complete(0x50, 0), SatlReissue);
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    EXPECT_EQ(r.fisLba(), 9u);
    // A failed first verify is not an error for the initiator: it is the reason to rewrite the
    // block. Reissue leads to the write 0x35, and then to another verify that shows whether the
    // new data can be read.
    ASSERT_EQ(r.complete(0x51, 0x40), SatlReissue);
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    EXPECT_EQ(r.fis()[kFisCommand], 0x35);
    EXPECT_EQ(r.ext.satl.direction, SatlDataOut);
    ASSERT_EQ(r.complete(0x50, 0), SatlReissue);
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    EXPECT_EQ(r.fis()[kFisCommand], 0x42);
    EXPECT_EQ(r.complete(0x50, 0), SatlCompleted);

    // A second verify that fails: MEDIUM ERROR, auto reallocate failed.
    Request bad({0x07, 0, 0, 0, 0, 0}, ULONG(two.size()));
    std::vector<UCHAR> one = {0, 0, 0, 4, 0, 0, 0, 5};
    bad.srb.DataBuffer = one.data();
    // The request was built with the length of the two-entry list, so the length is set again to
    // match the single entry.
    bad.srb.DataTransferLength = ULONG(one.size());
    bad.ext.satl.unmapBuffer = own.data();
    bad.ext.satl.unmapBufferLength = 4096;
    ASSERT_EQ(bad.translate(&info), SatlSendAtaCommand);
    ASSERT_EQ(bad.complete(0x51, 0x40), SatlReissue);
    ASSERT_EQ(bad.translate(&info), SatlSendAtaCommand);
    ASSERT_EQ(bad.complete(0x50, 0), SatlReissue);
    ASSERT_EQ(bad.translate(&info), SatlSendAtaCommand);
    // The entry was already rewritten once, so this failure ends the request instead of starting
    // another repair.
    EXPECT_EQ(bad.complete(0x51, 0x40), SatlCheckCondition);
    bad.expectSense(0x03, 0x11, 0x04);
}

TEST(MaintenanceCommands, RefuseWhatTheDiskCannotDo) {
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG buffer;
        bool multiplePerPhysical;
        SatlResult result;
        UCHAR asc;
        UCHAR command;
    };
    // Each refusal sits beside what would pass. The security command needs INC_512 (0x80 in byte
    // 4) for its length, and with no data it is sent as 0x5B. WR_UNCOR alone (0x40) is refused
    // when several logical sectors share a physical one, but with COR_DIS (0xC0) it goes out as
    // 0x45. An offset of 0x03E8 = 1000 is no multiple of 512.
    const Row rows[] = {
        {"SECURITY PROTOCOL IN without INC_512", {0xA2, 0xEE, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, false,
         SatlCheckCondition, 0x24, 0},
        {"SECURITY PROTOCOL IN of no data", {0xA2, 0xEE, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}, 0, false,
         SatlSendAtaCommand, 0, 0x5B},
        {"WRITE LONG WR_UNCOR on several logical per physical", {0x3F, 0x40, 0, 0, 0, 5, 0, 0, 0, 0}, 0, true,
         SatlCheckCondition, 0x24, 0},
        {"WRITE LONG COR_DIS WR_UNCOR", {0x3F, 0xC0, 0, 0, 0, 5, 0, 0, 0, 0}, 0, true, SatlSendAtaCommand, 0, 0x45},
        {"WRITE BUFFER mode 07h at offset 1000", {0x3B, 0x07, 0, 0, 0x03, 0xE8, 0, 0x02, 0, 0}, 512, false,
         SatlCheckCondition, 0x24, 0},
    };
    for (const Row& row : rows) {
        Identify id = identifyOf(Disk::Ncq);
        // Write-uncorrectable support and microcode limits are announced, so the refusals above do
        // not come from a missing feature.
        id.bit(119, 2).word(234, 1).word(235, 16);
        // 0x6001 has bit 14, which makes the word valid, and bit 13, several logical sectors in
        // each physical one.
        if (row.multiplePerPhysical) id.word(106, 0x6001);
        SatlDeviceInfo info = deviceInfo(Disk::Ncq);
        satlUpdateDeviceInfo(&info, id.data);
        // The extra byte keeps data() usable in the rows whose buffer is 0 bytes long.
        std::vector<UCHAR> data(row.buffer + 1);
        Request r(row.cdb, row.buffer);
        r.srb.DataBuffer = data.data();
        EXPECT_EQ(r.translate(&info), row.result) << row.name;
        if (row.result == SatlCheckCondition) r.expectSense(0x05, row.asc, 0x00);
        else EXPECT_EQ(r.fis()[kFisCommand], row.command) << row.name;
        // The low device bits carry LBA bits 27:24 in a 28-bit command. Bit 24 must be set here,
        // since the request is a SECURITY PROTOCOL IN.
        if (row.command == 0x5B) EXPECT_EQ(r.fis()[kFisDevice] & 1, 1) << row.name;
    }
}

}  // namespace passthrough

namespace logsense {

// The self-test results page from the extended self-test log, read into the
// request's own buffer: the newest entry (index n) gives status and LBA.
TEST(LogSense, SelfTestPageComesFromTheNewestExtendedLogEntry) {
    Identify id = identifyOf(Disk::Ncq);
    id.bit(84, 1);  // self-test
    SatlDeviceInfo info = deviceInfo(Disk::Ncq);
    satlUpdateDeviceInfo(&info, id.data);
    std::vector<UCHAR> own(4096, 0);
    std::vector<UCHAR> data(64, 0xEE);
    Request r({0x4D, 0, 0x50, 0, 0, 0, 0, 0, 64, 0}, 64);
    r.srb.DataBuffer = data.data();
    // The log sector is read into this buffer and not into the SRB's: the log has 512 bytes and
    // the initiator gave 64.
    r.ext.satl.unmapBuffer = own.data();
    r.ext.satl.unmapBufferLength = 4096;
    ASSERT_EQ(r.translate(&info), SatlSendAtaCommand);
    // 0x2F is READ LOG EXT, and the lowest LBA byte names the log, 0x07 for the extended self-test
    // log.
    EXPECT_EQ(r.fis()[kFisCommand], 0x2F);
    EXPECT_EQ(r.fis()[kFisLba0], 0x07);
    EXPECT_EQ(r.ext.satl.ataTransferBytes, 512u);
    // Entry 2 (at 26 * 2): status 7 (a read element failed), LBA 0x0000_1234_5678.
    own[2] = 2;
    const ULONG b = 52;
    // Offsets within the entry: status at 5, the timestamp 0x1234 at 6 and 7, the failing LBA from
    // 9 on, all with the low byte first.
    own[b + 5] = 0x07;
    own[b + 6] = 0x34;  // life timestamp
    own[b + 7] = 0x12;
    own[b + 9] = 0x78;
    own[b + 10] = 0x56;
    own[b + 11] = 0x34;
    own[b + 12] = 0x12;
    EXPECT_EQ(r.complete(0x50, 0), SatlCompletedShort);
    EXPECT_EQ(r.ext.satl.produced, 24u);
    // The page has a 4-byte header and one 20-byte parameter, 0x14 after the header. Numbers turn
    // big-endian, so 34 12 becomes 12 34 and the LBA ends in 12 34 56 78. Status 7 becomes key 3
    // with 40h and the qualifier 0x80 + 7 = 0x87.
    const std::vector<UCHAR> expected = {0x10, 0, 0, 0x14, 0, 1, 3, 0x10, 0x07, 0, 0x12, 0x34,
                                         0,    0, 0, 0,    0x12, 0x34, 0x56, 0x78, 0x03, 0x40, 0x87, 0};
    EXPECT_EQ(std::vector<UCHAR>(data.begin(), data.begin() + 24), expected);

    // Without its own buffer the page cannot be read: ABORTED COMMAND, nothing sent.
    Request none({0x4D, 0, 0x50, 0, 0, 0, 0, 0, 64, 0}, 64);
    none.srb.DataBuffer = data.data();
    EXPECT_EQ(none.translate(&info), SatlCheckCondition);
    none.expectSense(0x0B, 0x00, 0x00);
}

}  // namespace logsense
