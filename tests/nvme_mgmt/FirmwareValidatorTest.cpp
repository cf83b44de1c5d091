// The firmware request validator that the disk drivers share: every field the
// drivers later trust must have been proved to lie inside the SRB's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/FirmwareIoctl.h"

namespace {

// The SRB's DataBuffer points into `bytes`. Returning a Built from build() moves the vector or
// elides the move, so the pointer stays valid; a copy would still point at the source's storage.
struct Built {
    std::vector<UCHAR> bytes;
    SCSI_REQUEST_BLOCK srb{};
};

// Copies the value bytewise, so the offset needs no alignment; `at + 4` must not exceed the
// vector's size.
void put32(std::vector<UCHAR>& b, size_t at, ULONG v) { std::memcpy(&b[at], &v, 4); }

// A request with its data structure right after the block; `data` is that structure.
struct Shape {
    ULONG code = kFirmwareControlCode;
    ULONG function = kFirmwareFunctionGetInfo;
    std::vector<UCHAR> data;
};

// The result is 48 bytes, a 16-byte header and room for two 16-byte entries. With just the version
// filled in, a get-info case varies by version alone.
std::vector<UCHAR> info(ULONG version) {
    std::vector<UCHAR> d(16 + 2 * 16, 0);
    std::memcpy(d.data(), &version, 4);
    return d;
}

// `bufferSize` is what the request claims and `imageRoom` is what really follows the header, so
// the two can disagree: 65 claimed against 64 present runs one byte past the data. `size` 0 stands
// for the version's own header size, 24 or 32, and the slot is written for version 2 alone.
std::vector<UCHAR> download(ULONG version, ULONG64 bufferSize, ULONG imageRoom, UCHAR slot = 0xFF,
                            ULONG size = 0) {
    ULONG header = version == 1 ? 24 : 32;
    std::vector<UCHAR> d(header + imageRoom, 0);
    ULONG s = size ? size : header;
    std::memcpy(&d[0], &version, 4);
    std::memcpy(&d[4], &s, 4);
    std::memcpy(&d[16], &bufferSize, 8);
    if (version == 2) d[24] = slot;
    return d;
}

// `size` is the claimed structure size and `room` the bytes present. `room` must be at least 8 for
// the two copies, and at exactly 8 the guard keeps the write to byte 8 inside the vector.
std::vector<UCHAR> activate(ULONG version, ULONG size, ULONG room = 12) {
    std::vector<UCHAR> d(room, 0);
    std::memcpy(&d[0], &version, 4);
    std::memcpy(&d[4], &size, 4);
    if (room > 8) d[8] = 2;
    return d;
}

struct Case {
    const char* name;
    Shape shape;
    // Takes the block's offset so that one edit can address block fields whether the block starts
    // at 28 or 32.
    std::function<void(Built&, ULONG block)> spoil;
    ULONG code;
    UCHAR status;
};

// Builds a well-formed request first and lets `spoil` damage it last, so a refusal can be traced
// to the damaged field. With info(1) in the plain form the block is at 28, the data at 52, the
// transfer is 100 bytes and Length is 72.
Built build(const Case& c) {
    Built r;
    // The plain form puts the block right after the 28-byte header; the addressed form has four
    // more bytes in between, the first of which is the layout byte set to 1 below.
    ULONG block = c.shape.code == kFirmwareControlCode ? 28 : 32;
    ULONG dataOffset = block + 24;
    r.bytes.assign(dataOffset + c.shape.data.size(), 0);
    put32(r.bytes, 0, 28);
    std::memcpy(&r.bytes[4], "FIRMWARE", 8);
    put32(r.bytes, 16, c.shape.code);
    // Length counts the bytes after the header, not the whole transfer.
    put32(r.bytes, 24, static_cast<ULONG>(r.bytes.size() - 28));
    if (block == 32) r.bytes[28] = 1;
    put32(r.bytes, block + 0, 1);
    put32(r.bytes, block + 4, 24);
    put32(r.bytes, block + 8, c.shape.function);
    put32(r.bytes, block + 16, dataOffset);
    put32(r.bytes, block + 20, static_cast<ULONG>(c.shape.data.size()));
    std::memcpy(&r.bytes[dataOffset], c.shape.data.data(), c.shape.data.size());
    r.srb.Function = SRB_FUNCTION_IO_CONTROL;
    r.srb.DataTransferLength = static_cast<ULONG>(r.bytes.size());
    if (c.spoil) c.spoil(r, block);
    // Taken after `spoil`, so the pointer would stay right even if an edit made the vector
    // reallocate.
    r.srb.DataBuffer = r.bytes.data();
    return r;
}

constexpr ULONG kAddressed = kFirmwareAddressedControlCode;
constexpr UCHAR kInvalid = SRB_STATUS_INVALID_REQUEST;
constexpr UCHAR kSuccess = SRB_STATUS_SUCCESS;

// Header faults give code 2, faults in the block or its data give 3, and slot 5 gives 6 although
// the SRB status is success. Many rows sit one byte off a limit: a transfer of 51 against a block
// ending at 52, Length 23 where the block needs 24, or Length 71 where the data needs 72. The row
// that shortens the transfer raises Length as well, so that only the transfer bound can catch it.
TEST(FirmwareValidator, CodesForEachMalformedField) {
    const Case cases[] = {
        {"get-info, version 1", {kFirmwareControlCode, 1, info(1)}, nullptr, 0, kSuccess},
        {"get-info, version 2 in the addressed form", {kAddressed, 1, info(2)}, nullptr, 0, kSuccess},
        {"another control code", {kFirmwareControlCode, 1, info(1)},
         [](Built& b, ULONG) { put32(b.bytes, 16, 0x1B0781); }, 2, kInvalid},
        {"header length 24", {kFirmwareControlCode, 1, info(1)}, [](Built& b, ULONG) { put32(b.bytes, 0, 24); }, 2,
         kInvalid},
        {"transfer ends inside the block", {kFirmwareControlCode, 1, info(1)},
         [](Built& b, ULONG block) { b.srb.DataTransferLength = block + 23; }, 2, kInvalid},
        {"Length short of the block", {kFirmwareControlCode, 1, info(1)},
         [](Built& b, ULONG block) { put32(b.bytes, 24, block - 5); }, 2, kInvalid},
        {"addressed form, layout byte 2", {kAddressed, 1, info(2)}, [](Built& b, ULONG) { b.bytes[28] = 2; }, 3,
         kInvalid},
        {"block version 2", {kFirmwareControlCode, 1, info(1)}, [](Built& b, ULONG block) { put32(b.bytes, block, 2); },
         3, kInvalid},
        {"block size 20", {kFirmwareControlCode, 1, info(1)},
         [](Built& b, ULONG block) { put32(b.bytes, block + 4, 20); }, 3, kInvalid},
        {"data inside the block", {kFirmwareControlCode, 1, info(1)},
         [](Built& b, ULONG block) { put32(b.bytes, block + 16, block + 20); }, 3, kInvalid},
        {"data length 4", {kFirmwareControlCode, 1, info(1)},
         [](Built& b, ULONG block) { put32(b.bytes, block + 20, 4); }, 3, kInvalid},
        {"data beyond the transfer", {kFirmwareControlCode, 1, info(1)},
         [](Built& b, ULONG) { b.srb.DataTransferLength -= 1; put32(b.bytes, 24, static_cast<ULONG>(b.bytes.size())); },
         3, kInvalid},
        {"data beyond Length", {kFirmwareControlCode, 1, info(1)},
         [](Built& b, ULONG) { put32(b.bytes, 24, static_cast<ULONG>(b.bytes.size() - 29)); }, 3, kInvalid},
        {"offset + length wraps", {kFirmwareControlCode, 1, info(1)},
         [](Built& b, ULONG block) {
             // In 32 bits 0xFFFFFFF0 + 0x20 is 0x10, so a bound check that adds first would take
             // this data to end inside the buffer.
             put32(b.bytes, block + 16, 0xFFFFFFF0);
             put32(b.bytes, block + 20, 0x20);
         },
         3, kInvalid},
        {"get-info, version 3", {kFirmwareControlCode, 1, info(3)}, nullptr, 3, kInvalid},
        {"get-info, version 1 in the addressed form", {kAddressed, 1, info(1)}, nullptr, 3, kInvalid},
        {"download v1 that fits", {kFirmwareControlCode, 2, download(1, 64, 64)}, nullptr, 0, kSuccess},
        {"download v1 one byte past its data", {kFirmwareControlCode, 2, download(1, 65, 64)}, nullptr, 3, kInvalid},
        {"download v1 whose size wraps", {kFirmwareControlCode, 2, download(1, ~0ull, 64)}, nullptr, 3, kInvalid},
        {"download v1 of size 28", {kFirmwareControlCode, 2, download(1, 4, 64, 0xFF, 28)}, nullptr, 3, kInvalid},
        {"download v1 in the addressed form", {kAddressed, 2, download(1, 4, 64)}, nullptr, 3, kInvalid},
        {"download v2, any slot", {kAddressed, 2, download(2, 64, 64, 0xFF)}, nullptr, 0, kSuccess},
        {"download v2, slot 5", {kFirmwareControlCode, 2, download(2, 64, 64, 5)}, nullptr, 6, kSuccess},
        {"activate", {kFirmwareControlCode, 3, activate(1, 12)}, nullptr, 0, kSuccess},
        {"activate of size 16", {kFirmwareControlCode, 3, activate(1, 16, 16)}, nullptr, 3, kInvalid},
        {"activate version 2", {kFirmwareControlCode, 3, activate(2, 12)}, nullptr, 3, kInvalid},
        {"activate in 8 bytes", {kFirmwareControlCode, 3, activate(1, 12, 8)}, nullptr, 3, kInvalid},
        {"function 4", {kFirmwareControlCode, 4, info(1)}, nullptr, 3, kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built b = build(c);
        // A start value that matches neither expected status proves that the validator writes the
        // status on success as well as on refusal.
        UCHAR status = 0xEE;
        FirmwareRequest request{};
        ULONG code = validateFirmwareIoctl(&b.srb, c.shape.code == kAddressed, &status, &request);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(status, c.status);
        // The parsed request is compared for code 0 alone; for the slot 5 row, which returns 6,
        // just the code and status are checked.
        if (code == 0) {
            ULONG block = c.shape.code == kFirmwareControlCode ? 28 : 32;
            EXPECT_EQ(request.blockOffset, block);
            EXPECT_EQ(request.function, c.shape.function);
            EXPECT_EQ(request.dataOffset, block + 24);
            EXPECT_EQ(request.dataLength, c.shape.data.size());
        }
    }
}

// The length of 100 is large enough for a whole request, so the null buffer has to be noticed by
// itself. The call also leaves out the last argument, which shows that a caller may ask for the
// verdict without the parsed request.
TEST(FirmwareValidator, NoBufferIsAnIllegalRequest) {
    SCSI_REQUEST_BLOCK srb{};
    srb.DataTransferLength = 100;
    UCHAR status = 0;
    EXPECT_EQ(validateFirmwareIoctl(&srb, false, &status), kFirmwareStatusIllegalRequest);
    EXPECT_EQ(status, SRB_STATUS_INVALID_REQUEST);
}

}  // namespace
