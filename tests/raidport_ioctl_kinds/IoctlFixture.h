// Management I/O controls sent through StorPort and every layer to RAID
// volumes of the real engine: the request's buffer as the caller lays it out,
// and its answer.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "raidport/IoctlRequest.h"
#include "raidport/SrbExtension.h"
#include "tests/raidport_host/HostFixture.h"

namespace ioctltest {

using namespace hosttest;

// Builds a management I/O control from a signature, a code and a payload, sends it through the
// adapter and returns what came back. The reply owns a copy of the buffer, taken before the
// request's memory goes away, so a test can inspect it at leisure. IoctlShape lets a test make the
// stated lengths disagree with the real ones. Requests that reach the scripted miniport below pass
// through a callback that each test may set.
struct IoctlReply {
    UCHAR status = 0;
    ULONG returnCode = 0;
    std::vector<UCHAR> data;  // the whole buffer, header included
    UCHAR path = 0, target = 0, lun = 0;
    // Offsets count from the start of the header, so the first payload word is at 28, and offset +
    // 4 must lie within data. memcpy allows unaligned offsets.
    ULONG u32(size_t offset) const {
        ULONG v = 0;
        std::memcpy(&v, data.data() + offset, 4);
        return v;
    }
    USHORT u16(size_t offset) const {
        USHORT v = 0;
        std::memcpy(&v, data.data() + offset, 2);
        return v;
    }
};

// The defaults describe a consistent request. With a 64-byte payload, transfer becomes 92 and
// Length 64; setting transfer to 76 cuts the payload to 48 bytes and makes Length 48. transfer
// must cover the 28-byte header.
struct IoctlShape {
    ULONG transfer = 0;        // DataTransferLength (0: header plus payload)
    // Wider than the header field, so that every 32-bit value, 0 included, can be sent while -1
    // still means derived.
    LONG64 length = -1;        // the header's Length (-1: transfer - 28)
    ULONG buffer = 0;          // bytes behind DataBuffer, at least transfer (0: transfer)
    ULONG srbFlags = 0;
    ULONG srbTimeout = 30;
    ULONG headerTimeout = 30;
    ULONG returnCode = 0;      // some signatures carry the unit address in it
};

class IoctlTest : public HostTest {
protected:
    IoctlTest() { installDispatch(); }
    // The installed lambda holds this, and onLowerBuild is destroyed before the base class
    // destructor runs, so the script must let go of it here.
    ~IoctlTest() override {
        miniport::script().onBuild = nullptr;
        miniport::script().buildAnswer = 1;
    }

    // onLowerBuild is looked up at each build, so a test can set or replace it after construction.
    void installDispatch() {
        miniport::script().onBuild = [this](SCSI_REQUEST_BLOCK* srb) {
            if (onLowerBuild) onLowerBuild(srb);
        };
    }

    IoctlReply ioctl(UCHAR path, UCHAR targetId, UCHAR lun, const char* signature, ULONG code,
                     const std::vector<UCHAR>& payload, IoctlShape shape = {}) {
        const ULONG transfer = shape.transfer != 0 ? shape.transfer : static_cast<ULONG>(28 + payload.size());
        const ULONG bytes = std::max(shape.buffer, transfer);
        Srb s(machine, bytes);
        // Bytes beyond transfer keep this pattern, which shows a write past the stated length:
        // with transfer 92 and buffer 128, bytes 92 to 127 should still read 0xA5.
        std::memset(s.buffer, 0xA5, bytes);
        auto* h = reinterpret_cast<SRB_IO_CONTROL*>(s.buffer);
        h->HeaderLength = 28;
        std::memcpy(h->Signature, signature, 8);
        h->Timeout = shape.headerTimeout;
        h->ControlCode = code;
        h->ReturnCode = shape.returnCode;
        h->Length = shape.length >= 0 ? static_cast<ULONG>(shape.length) : transfer - 28;
        std::memset(s.buffer + 28, 0, transfer - 28);
        if (!payload.empty()) std::memcpy(s.buffer + 28, payload.data(), std::min<size_t>(payload.size(), transfer - 28));
        s.srb->Function = SRB_FUNCTION_IO_CONTROL;
        s.srb->PathId = path;
        s.srb->TargetId = targetId;
        s.srb->Lun = lun;
        s.srb->TimeOutValue = shape.srbTimeout;
        s.srb->SrbFlags = shape.srbFlags;
        s.srb->DataTransferLength = transfer;
        IoctlReply r;
        // SRB_STATUS drops the flag bits, leaving the plain status code to compare.
        r.status = SRB_STATUS(adapter->submitAndWait(s.srb));
        r.returnCode = h->ReturnCode;
        r.data.assign(s.buffer, s.buffer + bytes);
        r.path = s.srb->PathId;
        r.target = s.srb->TargetId;
        r.lun = s.srb->Lun;
        return r;
    }
    IoctlReply ioctl(const raidport::RaidportTarget* t, const char* signature, ULONG code,
                     const std::vector<UCHAR>& payload, IoctlShape shape = {}) {
        return ioctl(t->key.path, t->key.target, t->key.lun, signature, code, payload, shape);
    }

    // bytes only pads and never cuts: words({1, 2}, 12) gives the two values and four zero bytes.
    static std::vector<UCHAR> words(std::initializer_list<ULONG> values, size_t bytes = 0) {
        std::vector<UCHAR> out(std::max(bytes, values.size() * 4), 0);
        size_t i = 0;
        for (ULONG v : values) std::memcpy(out.data() + 4 * i++, &v, 4);
        return out;
    }

    // A 4-member RAID 10 volume "Ten".
    raidport::RaidTarget* bootRaid10() {
        boot({{"Ten", 1, 1u << 15}}, 4);
        return target("Ten");
    }

    // Whether the engine answers the volume and disk records (object types 2
    // and 3) through this layer's attribute requests.
    bool engineRecordsServed() {
        for (ULONG type : {2u, 3u}) {
            struct Probe {
                bool done = false;
                static void complete(void* p, ULONG_PTR) { static_cast<Probe*>(p)->done = true; }
            } probe;
            raidport::EngineFieldRound round{};
            UCHAR record[192] = {};
            round.prepare(type, 0, kAllFields, kFieldGet, record, type == 2 ? 132 : 192);
            if (!round.post(raid(), &Probe::complete, &probe)) return false;
            machine.runUntil([&] { return probe.done; }, 10'000'000ll);
            if (!probe.done || round.field.status != 0) return false;
        }
        return true;
    }

    std::function<void(SCSI_REQUEST_BLOCK*)> onLowerBuild;
};

}  // namespace ioctltest
