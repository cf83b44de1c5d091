/*
 * Plays a scripted SCSI child adapter: SRBs arriving at its build-I/O and start-I/O entry points
 * are logged and then answered from a table of units held in memory. One global script carries the
 * units, limits, hook, answer mode and logs, which tests change through script() and addUnit().
 * After logging, the script's hook may settle or hold an SRB; otherwise the serve functions work
 * out its status, and deliver() hands it back at once or after a delay. Adapter limits and sizes
 * must be set before childTemplate() and findAdapter() copy them.
 */
#include "transport_scan/ScanChild.h"

#include <algorithm>
#include <cstring>

#include "nt/scsi.h"
#include "nt/srbpnp.h"
#include "os/kernel/Machine.h"
#include "raidport/SrbExtension.h"
#include "raidport/Raidport.h"
#include "transport/Transport.h"
#include "transport/TransportRequest.h"

namespace scantest {

namespace {

// The entry points are plain functions with no test object to reach, so their state is global and
// one child exists at a time. resetScript() brings back the defaults.
ChildScript gScript;

// The key holds the path in its lowest byte, the target in the next and the LUN in the third.
// serveScsi and serveBusControl take it apart by that layout.
ULONG keyOf(UCHAR p, UCHAR t, UCHAR l) { return UnitAddressKey::make(p, t, l).value(); }

// Writes the low n bytes of v with the most significant first, filling from the end: 0x1234 in
// four bytes becomes 00 00 12 34. Higher bits are dropped.
void putBe(UCHAR* p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<UCHAR>(v);
}
uint64_t be(const UCHAR* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Pads with spaces, or cuts, to the field's full width, then swaps each pair of characters as ATA
// identify data holds them: AB is stored as B, A.
void putAtaString(UCHAR* identify, int word, int words, const std::string& text) {
    std::string padded = text;
    padded.resize(words * 2, ' ');
    for (int i = 0; i < words * 2; i += 2) {
        identify[word * 2 + i] = static_cast<UCHAR>(padded[i + 1]);
        identify[word * 2 + i + 1] = static_cast<UCHAR>(padded[i]);
    }
}

void putWord(UCHAR* identify, int word, USHORT v) {
    identify[word * 2] = static_cast<UCHAR>(v);
    identify[word * 2 + 1] = static_cast<UCHAR>(v >> 8);
}

// Reads the tag from the header that is located by the script's SRB extension size. 0 stands for
// "not an internal command", and an SRB without an extension counts as that too.
ULONG tagOf(SCSI_REQUEST_BLOCK* srb) {
    if (srb->SrbExtension == nullptr) return 0;
    return raidport::srbHeader(srb, gScript.srbExtensionSize)->tag;
}

// Routes a finished SRB as the bus driver's notification does.
void deliver(SCSI_REQUEST_BLOCK* srb) {
    // In a stacked setup the port driver is told, using the extension that findAdapter saved, so
    // the adapter must have been found first.
    if (gScript.stacked) {
        RaidportNotification(RequestComplete, gScript.extension, srb);
        return;
    }
    // Each caller has written SrbStatus before coming here, so the poll finds the result without
    // any callback.
    if (tagOf(srb) != 0) {
        return;  // an internal command: its sender polls for it
    }
    if (gScript.transport != nullptr) {
        gScript.transport->completeChildSrb(srb);
    }
}

// Copies between the SRB's data and a flat buffer: through the SG list's
// virtual addresses when the request has one, else through DataBuffer.
void moveData(SCSI_REQUEST_BLOCK* srb, uint8_t* flat, size_t bytes, bool toSrb) {
    TransportRequest* request = TransportRequest::fromSrb(srb, gScript.srbExtensionSize);
    STOR_SCATTER_GATHER_LIST* list = request != nullptr ? request->sgList() : nullptr;
    // Reserved carries an element's virtual address, and the first element speaks for the whole
    // list: 0 there sends the copy to DataBuffer.
    if (list != nullptr && list->NumberOfElements != 0 && list->List[0].Reserved != 0) {
        size_t done = 0;
        for (ULONG i = 0; i < list->NumberOfElements && done < bytes; ++i) {
            auto* va = reinterpret_cast<uint8_t*>(list->List[i].Reserved);
            // The last piece is clipped to what is left: 6000 bytes over two 4096-byte elements
            // copy 4096 and then 1904.
            const size_t n = std::min<size_t>(list->List[i].Length, bytes - done);
            if (toSrb) {
                std::memcpy(va, flat + done, n);
            } else {
                std::memcpy(flat + done, va, n);
            }
            done += n;
        }
        return;
    }
    if (toSrb) {
        std::memcpy(srb->DataBuffer, flat, bytes);
    } else {
        std::memcpy(flat, srb->DataBuffer, bytes);
    }
}

// Answers with data, cut to the size of the caller's buffer. The whole buffer is cleared first,
// using the length as it was sent; only then is the length set to what was delivered. 32 bytes of
// data for a 512-byte request report 32, and 96 bytes for a 36-byte request report 36. Both count
// as success.
UCHAR reply(SCSI_REQUEST_BLOCK* srb, const std::vector<UCHAR>& data) {
    const ULONG n = std::min<ULONG>(srb->DataTransferLength, static_cast<ULONG>(data.size()));
    std::memset(srb->DataBuffer, 0, srb->DataTransferLength);
    std::memcpy(srb->DataBuffer, data.data(), n);
    srb->DataTransferLength = n;
    return SRB_STATUS_SUCCESS;
}

// Fixed-format sense needs 14 bytes to take in the additional sense code at byte 12 and its
// qualifier at 13. With a smaller buffer, or none, the command still fails but autosense is not
// flagged as valid. The 10 in byte 7 counts the bytes after it, 18 in all.
UCHAR checkCondition(SCSI_REQUEST_BLOCK* srb, UCHAR key, UCHAR asc) {
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength >= 14) {
        auto* sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
        std::memset(sense, 0, srb->SenseInfoBufferLength);
        sense[0] = 0x70;
        sense[2] = key;
        sense[7] = 10;
        sense[12] = asc;
        return SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    }
    return SRB_STATUS_ERROR;
}

std::vector<UCHAR> identifyOf(const ChildUnit& u) {
    std::vector<UCHAR> id(512, 0);
    // Word 2 tells whether the drive still waits for its spin-up command: 0x37C8 while it is in
    // standby, 0xC837 once serveScsi has seen that command.
    putWord(id.data(), 2, u.inStandby ? 0x37C8 : 0xC837);
    putAtaString(id.data(), 10, 10, u.serial);
    putAtaString(id.data(), 23, 4, u.revision);
    putAtaString(id.data(), 27, 20, u.model);
    putWord(id.data(), 48, u.securitySupported ? 1 : 0);
    // Bit 5 of word 83 says that power-up in standby is supported, and the same bit of word 86
    // says whether it is enabled.
    putWord(id.data(), 83, 0x20);
    putWord(id.data(), 86, static_cast<USHORT>(0x400 | (u.puisEnabled ? 0x20 : 0)));
    // Bit 0 of word 169 announces TRIM, and a rotation rate of 1 in word 217 marks a drive without
    // spinning media.
    putWord(id.data(), 169, 1);
    putWord(id.data(), 217, 1);
    return id;
}

UCHAR serveInquiry(SCSI_REQUEST_BLOCK* srb, ChildUnit& u) {
    // With the EVPD bit clear this is the standard inquiry, and the page code in byte 2 is not
    // looked at.
    if ((srb->Cdb[1] & 1) == 0) {
        std::vector<UCHAR> d(96, 0);
        d[0] = u.type;
        d[1] = u.removable ? 0x80 : 0;
        d[2] = 6;
        // The additional length counts what follows byte 4: 96 - 5 = 91.
        d[4] = 91;
        const std::string vendor = u.nvme ? "NVMe    " : u.vendor;
        // Each text is clipped to its field width of 8, 16 or 4 bytes. A shorter one leaves zeros
        // behind it, not spaces.
        std::memcpy(&d[8], vendor.data(), std::min<size_t>(8, vendor.size()));
        std::memcpy(&d[16], u.product.data(), std::min<size_t>(16, u.product.size()));
        std::memcpy(&d[32], u.revision.data(), std::min<size_t>(4, u.revision.size()));
        if (u.ata) std::memcpy(&d[36], "ATA", 3);
        return reply(srb, d);
    }
    const UCHAR page = srb->Cdb[2];
    // A page supplied by the test wins over the built-in one and goes out byte for byte, so it may
    // carry false lengths.
    if (auto it = u.pages.find(page); it != u.pages.end()) {
        return reply(srb, it->second);
    }
    // 64 bytes hold every built-in page. For page 0x80 that leaves room for a serial of up to 60
    // characters after the header.
    std::vector<UCHAR> d(64, 0);
    d[1] = page;
    switch (page) {
    case 0x80:
        d[3] = static_cast<UCHAR>(u.serial.size());
        std::memcpy(&d[4], u.serial.data(), u.serial.size());
        break;
    case 0x83: {
        // An NAA designator of the target port.
        const UCHAR naa[12] = {0x50, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0, 0, 0, 0};
        // Code set 1 is binary, and 0x13 combines association 1, the target port, with type 3,
        // NAA. The page length of 12 is the 4-byte descriptor header plus 8 bytes of name.
        d[4] = 1;
        d[5] = 0x13;
        d[7] = 8;
        std::memcpy(&d[8], naa, 8);
        d[3] = 12;
        break;
    }
    case 0xB0:
        d[3] = 0x3C;
        putBe(&d[8], u.maxTransferBlocks, 4);
        putBe(&d[24], 0x400000, 4);
        break;
    case 0xB1:
        d[3] = 0x3C;
        // A medium rotation rate of 1 means that the medium does not rotate.
        putBe(&d[4], 1, 2);
        break;
    case 0xB2:
        d[3] = 4;
        d[5] = 0x84;
        break;
    default:
        return checkCondition(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB);
    }
    return reply(srb, d);
}

// Moves real data between the SRB and the unit's store. A unit without a store can be discovered
// but refuses reads and writes.
UCHAR serveData(SCSI_REQUEST_BLOCK* srb, ChildUnit& u) {
    if (u.store == nullptr) return checkCondition(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND);
    const UCHAR op = srb->Cdb[0];
    const bool sixteen = op == SCSIOP_READ16 || op == SCSIOP_WRITE16;
    // 10-byte commands hold the LBA in bytes 2 to 5 and the block count in 7 and 8. 16-byte
    // commands hold them in bytes 2 to 9 and 10 to 13.
    const uint64_t lba = sixteen ? be(srb->Cdb + 2, 8) : be(srb->Cdb + 2, 4);
    const uint64_t blocks = sixteen ? be(srb->Cdb + 10, 4) : be(srb->Cdb + 7, 2);
    const size_t bytes = blocks * u.store->sectorSize();
    // Refuses a CDB that asks for more bytes than the SRB's buffer has, or for blocks past the
    // end. With a capacity of 65536, one block at LBA 65535 passes and two are refused.
    if (bytes > srb->DataTransferLength || lba + blocks > u.store->capacity()) {
        return checkCondition(srb, SCSI_SENSE_ILLEGAL_REQUEST, 0x21);
    }
    // The store works on one contiguous buffer, while the SRB's data may be scattered, so the data
    // goes through this copy.
    std::vector<uint8_t> flat(bytes);
    if (op == SCSIOP_WRITE || op == SCSIOP_WRITE16) {
        moveData(srb, flat.data(), bytes, false);
        if (u.store->write(lba, blocks, flat).status != hbxhw::media::Status::Ok) {
            return checkCondition(srb, SCSI_SENSE_MEDIUM_ERROR, 0x0C);
        }
    } else {
        if (u.store->read(lba, blocks, flat).status != hbxhw::media::Status::Ok) {
            return checkCondition(srb, SCSI_SENSE_MEDIUM_ERROR, SCSI_ADSENSE_UNRECOVERED_ERROR);
        }
        moveData(srb, flat.data(), bytes, true);
    }
    srb->DataTransferLength = static_cast<ULONG>(bytes);
    return SRB_STATUS_SUCCESS;
}

UCHAR serveScsi(SCSI_REQUEST_BLOCK* srb) {
    const UCHAR op = srb->Cdb[0];
    // Handled ahead of the unit lookup, because the list describes the whole target and must work
    // even where the addressed LUN has no unit.
    if (op == SCSIOP_REPORT_LUNS) {
        std::vector<UCHAR> luns;
        // A scripted list is used as it stands, even if it is empty or names LUNs without a unit.
        // Otherwise the list comes from the units present, and a target with none does not answer
        // at all.
        if (auto it = gScript.lunLists.find(static_cast<ULONG>(srb->PathId) << 8 | srb->TargetId);
            it != gScript.lunLists.end()) {
            luns = it->second;
        } else {
            for (const auto& [key, unit] : gScript.units) {
                const UnitAddressKey k = UnitAddressKey::make(static_cast<UCHAR>(key), static_cast<UCHAR>(key >> 8),
                                                              static_cast<UCHAR>(key >> 16));
                if (k.path == srb->PathId && k.target == srb->TargetId) luns.push_back(k.lun);
            }
            if (luns.empty()) return SRB_STATUS_SELECTION_TIMEOUT;
        }
        // An 8-byte header and 8 bytes for each LUN: two LUNs give 24 bytes, and the header says
        // 16.
        std::vector<UCHAR> d(8 + 8 * luns.size(), 0);
        putBe(d.data(), 8 * luns.size(), 4);
        for (size_t i = 0; i < luns.size(); ++i) d[8 + 8 * i + 1] = luns[i];
        return reply(srb, d);
    }
    ChildUnit* u = unitAt(srb->PathId, srb->TargetId, srb->Lun);
    if (u == nullptr) return SRB_STATUS_SELECTION_TIMEOUT;
    switch (op) {
    case SCSIOP_INQUIRY:
        return serveInquiry(srb, *u);
    case SCSIOP_TEST_UNIT_READY:
        return SRB_STATUS_SUCCESS;
    case SCSIOP_READ_CAPACITY16: {
        std::vector<UCHAR> d(32, 0);
        // The reply names the last block, not the number of blocks.
        putBe(d.data(), u->blocks - 1, 8);
        putBe(&d[8], u->blockSize, 4);
        return reply(srb, d);
    }
    case SCSIOP_READ_CAPACITY: {
        std::vector<UCHAR> d(8, 0);
        // A disk whose last LBA does not fit 32 bits reports all ones, which by SCSI convention
        // sends the asker to READ CAPACITY (16).
        putBe(d.data(), std::min<uint64_t>(u->blocks - 1, 0xFFFFFFFF), 4);
        putBe(&d[4], u->blockSize, 4);
        return reply(srb, d);
    }
    case 0x85: {  // ATA PASS-THROUGH (16)
        // Byte 14 of the CDB is the ATA command: 0xEC identifies the drive. 0xEF, SET FEATURES,
        // with feature 0x07 in byte 4 spins it up, and later identify replies show that.
        if (srb->Cdb[14] == 0xEC) return reply(srb, identifyOf(*u));
        if (srb->Cdb[14] == 0xEF && srb->Cdb[4] == 0x07) {
            u->inStandby = false;
            return SRB_STATUS_SUCCESS;
        }
        return checkCondition(srb, SCSI_SENSE_ABORTED_COMMAND, 0);
    }
    case 0xA2: {  // SECURITY PROTOCOL IN
        if (srb->Cdb[1] == 0xEF) {
            std::vector<UCHAR> d(16, 0);
            // Bit 2 of byte 9 is the locked bit of the ATA security information.
            d[9] = u->passwordLocked ? 0x04 : 0;
            return reply(srb, d);
        }
        if (srb->Cdb[1] == 0x01 && !u->tcgLevel0.empty()) return reply(srb, u->tcgLevel0);
        return checkCondition(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB);
    }
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
        return serveData(srb, *u);
    default:
        // Other commands succeed with buffer and length left as they were sent. A test that needs
        // data from one of them, such as MODE SENSE, supplies it through the hook.
        return SRB_STATUS_SUCCESS;
    }
}

// The two "TavixRmp" queries of discovery, answered as the remapping bus driver
// answers them: for any target and LUN of a path that has a unit, with its size
// checks, in build-I/O. The bus driver answers with the path's function; tests
// that stand several functions' drives on one path get each unit's own ids.
// Codes discovery never sends are refused here.
bool isBusControl(const SCSI_REQUEST_BLOCK* srb) {
    // The length is checked before the signature is compared, so a buffer too small for the header
    // is never read.
    return srb->Function == SRB_FUNCTION_IO_CONTROL && srb->DataBuffer != nullptr &&
           srb->DataTransferLength >= sizeof(SRB_IO_CONTROL) &&
           std::memcmp(static_cast<SRB_IO_CONTROL*>(srb->DataBuffer)->Signature, "TavixRmp", 8) == 0;
}

UCHAR serveBusControl(SCSI_REQUEST_BLOCK* srb) {
    // The unit at the exact address is preferred. Failing that, the first unit found on the path
    // answers for it, with the path read from the key's lowest byte.
    ChildUnit* u = unitAt(srb->PathId, srb->TargetId, srb->Lun);
    for (auto& [key, unit] : gScript.units) {
        if (u != nullptr) break;
        if ((key & 0xFF) == srb->PathId) {
            u = &unit;
            break;
        }
    }
    if (u == nullptr) return SRB_STATUS_INVALID_PATH_ID;
    auto* header = static_cast<SRB_IO_CONTROL*>(srb->DataBuffer);
    UCHAR* payload = static_cast<UCHAR*>(srb->DataBuffer) + sizeof(SRB_IO_CONTROL);
    if (header->HeaderLength != sizeof(SRB_IO_CONTROL)) return SRB_STATUS_INVALID_REQUEST;
    if (header->ControlCode == 0x80000D01) {
        // The answer is 16 bytes behind the 28-byte header, so at least 44 bytes must be there and
        // the header must allow 16 for the payload.
        if (srb->DataTransferLength <= 43 || header->Length <= 15) return SRB_STATUS_INVALID_REQUEST;
        const ULONG kind = u->nvme ? 3 : 2;
        std::memcpy(payload, &u->linkKind, 4);
        std::memcpy(payload + 4, &kind, 4);
        std::memset(payload + 8, 0, 8);
        return SRB_STATUS_SUCCESS;
    }
    if (header->ControlCode == 0x80000D04) {
        if (srb->DataTransferLength <= 27) return SRB_STATUS_INVALID_REQUEST;
        const USHORT vendor = 0x8086;
        // The ids take 8 bytes after the header, 36 in all. A request of 28 to 35 bytes succeeds
        // with its payload untouched, and a longer one has its length brought down to 36.
        if (srb->DataTransferLength >= 36) {
            std::memcpy(payload, &vendor, 2);
            std::memcpy(payload + 2, &u->pciDeviceId, 2);
            std::memcpy(payload + 4, &u->secondId, 2);
            payload[6] = 2;
        }
        if (srb->DataTransferLength > 36) srb->DataTransferLength = 36;
        return SRB_STATUS_SUCCESS;
    }
    return SRB_STATUS_INVALID_REQUEST;
}

// Bus queries are answered in buildIo, so only other control codes get here. They are refused
// where there is a unit and time out where there is none.
UCHAR serveControl(SCSI_REQUEST_BLOCK* srb) {
    ChildUnit* u = unitAt(srb->PathId, srb->TargetId, srb->Lun);
    if (u == nullptr) return SRB_STATUS_SELECTION_TIMEOUT;
    return SRB_STATUS_INVALID_REQUEST;
}

UCHAR serve(SCSI_REQUEST_BLOCK* srb) {
    switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        return serveScsi(srb);
    case SRB_FUNCTION_IO_CONTROL:
        return serveControl(srb);
    case SRB_FUNCTION_PNP:
        // The word goes into bytes 8 to 11, so the buffer must have at least 12.
        if (srb->DataBuffer != nullptr && srb->DataTransferLength >= 12) {
            const ULONG word = 0x1234;
            std::memcpy(static_cast<UCHAR*>(srb->DataBuffer) + 8, &word, 4);
        }
        return SRB_STATUS_SUCCESS;
    default:
        return SRB_STATUS_SUCCESS;
    }
}

// Delivers in two steps, a hardware event and then a DPC. The data has already been moved by now;
// only the status waits, so the SRB looks unfinished until the DPC runs. It must stay valid until
// then.
void finishLater(SCSI_REQUEST_BLOCK* srb, UCHAR status, int64_t delay) {
    hbxos::Machine* m = hbxos::Machine::current();
    m->scheduleHardwareEvent(m->now() + delay, [m, srb, status] {
        m->queueDpc(0, [srb, status] {
            srb->SrbStatus = status;
            deliver(srb);
        });
    });
}

ULONG findAdapter(PVOID extension, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, UCHAR*) {
    // Kept for deliver(), which needs it to notify the port driver in a stacked setup.
    gScript.extension = extension;
    config->NumberOfBuses = gScript.buses;
    config->MaximumNumberOfTargets = gScript.targets;
    config->MaximumNumberOfLogicalUnits = gScript.luns;
    config->MaximumTransferLength = gScript.maximumTransfer;
    config->NumberOfPhysicalBreaks = gScript.physicalBreaks;
    return gScript.findAdapterResult;
}

// Runs before the hook and before any answer, so SRBs that are held or never completed are in the
// log too.
void record(SCSI_REQUEST_BLOCK* srb) {
    ULONG code = 0;
    if (srb->Function == SRB_FUNCTION_IO_CONTROL && srb->DataBuffer != nullptr) {
        code = static_cast<SRB_IO_CONTROL*>(srb->DataBuffer)->ControlCode;
    }
    gScript.calls.push_back({srb->Function, srb->Cdb[0], srb->Cdb[1], srb->Cdb[2], srb->Cdb[4], srb->Cdb[14],
                             srb->PathId, srb->TargetId, srb->Lun, tagOf(srb), code,
                             hbxos::Machine::current()->now()});
}

// The bus driver's own queries complete in build-I/O, whatever the script's answer mode.
BOOLEAN buildIo(PVOID, SCSI_REQUEST_BLOCK* srb) {
    // Returning 1 passes the SRB on to startIo, and 0 ends its path here. That way an SRB is
    // logged by one of the two and not by both.
    if (!isBusControl(srb)) return 1;
    record(srb);
    std::optional<UCHAR> status;
    if (gScript.hook) status = gScript.hook(srb);
    // A hook that returns pending takes the SRB out of the normal flow. It waits in the never list
    // until completeHeld() finishes it.
    if (status.has_value() && *status == SRB_STATUS_PENDING) {
        gScript.never.push_back(srb);
        return 0;
    }
    srb->SrbStatus = status.has_value() ? *status : serveBusControl(srb);
    deliver(srb);
    return 0;
}

BOOLEAN startIo(PVOID, SCSI_REQUEST_BLOCK* srb) {
    record(srb);
    std::optional<UCHAR> status;
    if (gScript.hook) status = gScript.hook(srb);
    if (status.has_value() && *status == SRB_STATUS_PENDING) {
        gScript.never.push_back(srb);  // the hook keeps it
        return 1;
    }
    // The hook's status wins over the answer mode. Under Never the SRB is not served at all, so
    // its data stays untouched. Under Later it is served now and only its completion is delayed,
    // which also holds for a status set by the hook.
    if (!status.has_value()) {
        if (gScript.answer == Answer::Never) {
            gScript.never.push_back(srb);
            return 1;
        }
        status = serve(srb);
    }
    if (gScript.answer == Answer::Later) {
        finishLater(srb, *status, gScript.delay100ns);
        return 1;
    }
    // The status is written before delivery, and the SRB is not touched afterwards, since its
    // owner may already be using it again.
    srb->SrbStatus = *status;
    deliver(srb);
    return 1;
}

// Claims no interrupt; completions come from startIo, buildIo or the delayed DPC.
BOOLEAN interrupt(PVOID) { return 0; }

// Only logs the path. SRBs held by the script stay held, so a test that wants them ended has to
// complete them itself.
BOOLEAN resetBus(PVOID, ULONG path) {
    gScript.busResets.push_back(path);
    return 1;
}

SCSI_UNIT_CONTROL_STATUS unitControl(PVOID, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    // Stays -1 when the call is not a power change or brings no parameters.
    LONG state = -1;
    if (type == ScsiUnitPower && parameters != nullptr) {
        state = static_cast<const STOR_UNIT_CONTROL_POWER*>(parameters)->PowerState;
    }
    gScript.unitControls.push_back({static_cast<ULONG>(type), state});
    // Called after the entry is logged, so the callback can already see it.
    if (gScript.onUnitControl) gScript.onUnitControl();
    return ScsiUnitControlSuccess;
}

}  // namespace

ChildScript& script() { return gScript; }

// Replaces everything at once, including the hook, the units and the list of held SRBs, which are
// forgotten without being completed.
void resetScript() { gScript = ChildScript{}; }

HW_INITIALIZATION_DATA childTemplate() {
    HW_INITIALIZATION_DATA t{};
    t.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    t.HwFindAdapter = &findAdapter;
    t.HwStartIo = &startIo;
    t.HwBuildIo = &buildIo;
    t.HwInterrupt = &interrupt;
    t.HwUnitControl = &unitControl;
    // Left null otherwise, so that a test can present a child without a bus reset routine.
    if (gScript.hasResetBus) t.HwResetBus = &resetBus;
    t.FeatureSupport = gScript.featureSupport;
    t.DeviceExtensionSize = 256;
    // The same script value is later used to find the header and the request inside an SRB, so it
    // must not change once the template has been handed out.
    t.SrbExtensionSize = gScript.srbExtensionSize;
    return t;
}

// Creates the unit with default values, or keeps the one already at that address and replaces only
// its serial. The reference lets the test set the rest.
ChildUnit& addUnit(UCHAR path, UCHAR target, UCHAR lun, const std::string& serial) {
    ChildUnit& u = gScript.units[keyOf(path, target, lun)];
    u.serial = serial;
    return u;
}

// Returns null for an empty address, which the serve functions turn into a selection timeout or,
// for a bus query, a fallback to the path.
ChildUnit* unitAt(UCHAR path, UCHAR target, UCHAR lun) {
    auto it = gScript.units.find(keyOf(path, target, lun));
    return it == gScript.units.end() ? nullptr : &it->second;
}

void removeUnit(UCHAR path, UCHAR target, UCHAR lun) { gScript.units.erase(keyOf(path, target, lun)); }

// Takes the SRB off the held list before delivering it, because delivery may start new requests
// that change that list. No data is moved, so a test that completes a read with success fills the
// buffer itself.
void completeHeld(SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    auto it = std::find(gScript.never.begin(), gScript.never.end(), srb);
    if (it != gScript.never.end()) gScript.never.erase(it);
    srb->SrbStatus = status;
    deliver(srb);
}

// Counts SCSI commands only, because the log stores the first CDB byte for other SRB functions as
// well.
size_t countCalls(UCHAR cdb0, UCHAR path, UCHAR target, UCHAR lun) {
    return static_cast<size_t>(std::count_if(gScript.calls.begin(), gScript.calls.end(), [&](const ChildCall& c) {
        return c.function == SRB_FUNCTION_EXECUTE_SCSI && c.cdb0 == cdb0 && c.path == path && c.target == target &&
               c.lun == lun;
    }));
}

}  // namespace scantest
