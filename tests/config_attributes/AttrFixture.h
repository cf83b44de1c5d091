// Field requests as the RAID port layer posts them, on the engine harness:
// a request record with its completion, run through
// RaidQob::processFieldRequest on the worker and settled.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/config/attributes/Attributes.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"

namespace attrtest {

// One request and what its completion saw. The buffer is larger than the
// length the request names so that writes beyond it show.
struct Call {
    FieldRequest request{};
    FieldCompletion completion{};
    std::vector<UCHAR> buffer;
    int completions = 0;
    ULONG statusAtCompletion = 0xDEAD;

    static void done(void* self, ULONG_PTR) {
        auto* call = static_cast<Call*>(self);
        ++call->completions;
        call->statusAtCompletion = call->request.status;
    }

    Call(ULONG type, ULONG field, ULONG direction, ULONG length, UCHAR fill = 0xAA) {
        buffer.assign(length + 64, fill);
        request.objectType = type;
        request.fieldId = field;
        request.direction = direction;
        request.data = buffer.data();
        request.dataLength = length;
        request.status = 0xDEAD;
        completion = {&Call::done, this, 0};
        request.completion = &completion;
    }
    ULONG u32(size_t at = 0) const {
        ULONG v;
        std::memcpy(&v, buffer.data() + at, 4);
        return v;
    }
    std::string text(size_t at, size_t bytes) const {
        return std::string(reinterpret_cast<const char*>(buffer.data() + at), bytes);
    }
    void putU32(ULONG v, size_t at = 0) { std::memcpy(buffer.data() + at, &v, 4); }
};

class AttrTest : public e2etest::E2eTest {
protected:
    RaidCfgMgr& cfg() { return *engine().raidCfgMgr; }

    // Posts the request as the port layer does and lets the engine run.
    void run(Call& call) {
        harness().post(QobEvent{&RaidQob::processFieldRequest, &engine(), reinterpret_cast<ULONG_PTR>(&call.request)});
        harness().settle();
    }
    ULONG get(Call& call) {
        run(call);
        EXPECT_EQ(call.completions, 1);
        return call.request.status;
    }
    // A single 32-bit field read; the status in *status.
    ULONG getU32(ULONG type, ULONG field, ULONG* status = nullptr) {
        Call call(type, field, kFieldGet, 4);
        const ULONG s = get(call);
        if (status != nullptr) *status = s;
        return call.u32();
    }
    ULONG setU32(ULONG type, ULONG field, ULONG value) {
        Call call(type, field, kFieldSet, 4);
        call.putU32(value);
        return get(call);
    }
    ULONG setBytes(ULONG type, ULONG field, const void* bytes, ULONG length) {
        Call call(type, field, kFieldSet, length);
        std::memcpy(call.buffer.data(), bytes, length);
        return get(call);
    }

    static std::vector<std::string> serials(const char* prefix, ULONG n) {
        std::vector<std::string> s;
        for (ULONG i = 0; i < n; ++i) s.push_back(prefix + std::to_string(i));
        return s;
    }
    // An engine over n disks without metadata, enumerated. They come up as
    // pass-through disks, outside every array.
    void bringUpBlank(ULONG n) {
        start(n);
        bringUp(serials("BLANK-", n));
    }
    // An engine with one RAID 0 array of two volumes over two disks.
    void bringUpArray() {
        const std::vector<std::string> disks = serials("MEMBER-", 2);
        start(2);
        writeArray(disks, {{"Alpha", 1u << 12, 128}, {"Beta", 1u << 12, 128}});
        bringUp(disks);
        ASSERT_NE(engine().findRaidDev("Alpha"), nullptr);
        ASSERT_NE(engine().findRaidDev("Beta"), nullptr);
    }
};

}  // namespace attrtest
