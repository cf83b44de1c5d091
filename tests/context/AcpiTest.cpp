// ACPI access: children placed by _ADR on an ordinary and a remapping
// controller, port and child method paths, the HBXD _DSM, "StorageD3Enable",
// malformed answers and a request the ACPI driver never completes.
#include <cstring>
#include <string>
#include <vector>

#include "ContextFixture.h"
#include "nt/miniport.h"

namespace contexttest {
namespace {

using hbxos::AcpiObject;
using hbxos::AcpiResult;

// Runs the ACPI layer of an adapter context against a simulated ACPI driver and checks what it
// caches, which paths it evaluates and how it reads answers. A test first fills the namespace
// under this controller path, then start() adds the controller, attaches its extension to the path
// and joins the context, which finds the children. From then on the tests call through the context
// and compare results with the driver's own records. Some tests swap in raw answer bytes or hold
// back completion to reach the error paths. Method results can be changed after start, but the
// children must be there before it.
const std::string kCtl = "\\_SB.PC00.SAT0";

// Builds a _DSD answer as a 16-byte UUID buffer (0xA0 to 0xAF) followed by a package of name and
// value pairs. Another property comes first, so a reader has to match on the name and not take the
// first pair; withProperty = false leaves only that other one.
AcpiObject dsdProperties(uint64_t value, bool withProperty = true) {
    std::vector<uint8_t> uuid(16);
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<AcpiObject> properties;
    properties.push_back(AcpiObject::makePackage({AcpiObject::makeString("OtherProperty"), AcpiObject::makeInteger(7)}));
    if (withProperty) {
        properties.push_back(
            AcpiObject::makePackage({AcpiObject::makeString("StorageD3Enable"), AcpiObject::makeInteger(value)}));
    }
    return AcpiObject::makePackage({AcpiObject::makeBuffer(uuid), AcpiObject::makePackage(properties)});
}

class AcpiTest : public ContextTest {
protected:
    hbxos::AcpiDriver& acpi() { return hbxos::AcpiDriver::current(); }

    // A child needs both the device and its _ADR, because the address and not the name decides
    // where it is placed.
    void child(const std::string& name, uint64_t address) {
        acpi().addDevice(kCtl + "." + name);
        acpi().addMethod(kCtl + "." + name + "._ADR", AcpiObject::makeInteger(address));
    }

    // The extension must be attached to the namespace path before the join, since the join is what
    // looks up the controller and its children. The namespace therefore has to be filled before
    // this call.
    PlatformContext* start(uint16_t device) {
        addController(device);
        void* ext = adapter();
        acpi().attach(ext, kCtl);
        return join(ext, portConfig());
    }

    // The high word of _ADR carries the number and the low word is 0xFFFF. Port 1 is 0x0001FFFF,
    // while volume 1 has 0x80 added and becomes 0x0081FFFF. PRT6 and VOL3 carry numbers beyond the
    // slots that the placement test checks, and they must not disturb those.
    void ordinaryNamespace() {
        acpi().addDevice(kCtl);
        acpi().addMethod(kCtl + "._DSD", dsdProperties(1));
        acpi().addMethod(kCtl + ".HBXD", AcpiObject::makeInteger(1));
        // Answers 0 just for function 3 with a one-element package holding 1. Other calls get 5,
        // so a caller that ignores the returned integer or packs its argument wrongly is noticed.
        acpi().addMethod(kCtl + "._DSM", [](const std::vector<AcpiObject>& args) {
            // _DSM(UUID, revision, function, package(argument)): 0 for SEND_D3 of argument 1.
            uint64_t answer = (args.size() == 4 && args[2].integer == 3 && args[3].items.size() == 1 &&
                               args[3].items[0].integer == 1)
                                  ? 0
                                  : 5;
            return AcpiResult{0, {AcpiObject::makeInteger(answer)}};
        });
        child("PRT0", 0x0000FFFF);
        // The seven bytes matter later: the overflow check works out the needed size from them.
        acpi().addMethod(kCtl + ".PRT0._GTF", AcpiObject::makeBuffer({1, 2, 3, 4, 5, 6, 7}));
        // _ON and _OFF sit on a device below the port, not on the port itself, so the port's
        // record has to keep a second path for them.
        acpi().addDevice(kCtl + ".PRT0.PWR0");
        acpi().addMethod(kCtl + ".PRT0.PWR0._ON", AcpiObject::makeInteger(0));
        acpi().addMethod(kCtl + ".PRT0.PWR0._OFF", AcpiObject::makeInteger(0));
        child("PRT1", 0x0001FFFF);
        child("DUP1", 0x0001FFFF);  // the second child for port 1 is only traced
        child("VOL1", 0x0081FFFF);
        child("PRT6", 0x0006FFFF);
        child("VOL3", 0x0083FFFF);
    }
};

TEST_F(AcpiTest, OrdinaryControllerPlacesPortsAndVolumesByAdr) {
    ordinaryNamespace();
    PlatformContext* ctx = start(kPlainDevice);
    ASSERT_NE(ctx, nullptr);
    Wcdl::ACPI& a = ctx->acpi;
    EXPECT_EQ(a.isRemappingController, 0);
    EXPECT_STREQ(a.controller.path, kCtl.c_str());
    EXPECT_TRUE(a.controllerHasMethod(Wcdl::kControllerDsd));
    EXPECT_TRUE(a.controllerHasMethod(Wcdl::kControllerHbxd));
    EXPECT_TRUE(a.controllerHasMethod(Wcdl::kControllerDsm));
    EXPECT_FALSE(a.controllerHasMethod(Wcdl::kControllerSlt1));
    EXPECT_STREQ(a.ports[0].path, (kCtl + ".PRT0").c_str());
    // The power methods were found one level down, so their parent is kept beside the port's own
    // path.
    EXPECT_STREQ(a.ports[0].secondPath, (kCtl + ".PRT0.PWR0").c_str());
    EXPECT_TRUE(Wcdl::ACPI::childHasMethod(&a.ports[0], Wcdl::kMethodGtf));
    EXPECT_TRUE(Wcdl::ACPI::childHasMethod(&a.ports[0], Wcdl::kMethodOn));
    EXPECT_TRUE(Wcdl::ACPI::childHasMethod(&a.ports[0], Wcdl::kMethodOff));
    // PRT1 and DUP1 share an address; the first one enumerated keeps the slot.
    EXPECT_STREQ(a.ports[1].path, (kCtl + ".PRT1").c_str());
    EXPECT_STREQ(a.volumes[1].path, (kCtl + ".VOL1").c_str());
    // PRT6 must not spill into a neighbouring slot, and ports without a child stay empty, which
    // shows as a path length of 0.
    for (int p : {2, 3, 4, 5}) EXPECT_EQ(a.ports[p].pathLength, 0u) << p;
    EXPECT_EQ(a.volumes[0].pathLength, 0u);
    EXPECT_EQ(a.volumes[2].pathLength, 0u);
    // The list sorted by address is filled for a remapping controller; here the children went to
    // the port and volume slots instead.
    EXPECT_EQ(a.children.count, 0u);
}

TEST_F(AcpiTest, PortMethodPaths) {
    ordinaryNamespace();
    PlatformContext* ctx = start(kPlainDevice);
    ASSERT_NE(ctx, nullptr);
    Wcdl::ACPI& a = ctx->acpi;
    UCHAR out[64];
    // Clears what start-up evaluated, so the comparison below sees just the calls made here.
    acpi().evaluatedPaths.clear();
    EXPECT_EQ(a.evaluatePortMethod(0, "_GTF", nullptr, 0, out, sizeof(out), false), STATUS_SUCCESS);
    EXPECT_EQ(a.evaluatePortMethod(0, "_ON", nullptr, 0, out, sizeof(out), false), STATUS_SUCCESS);
    EXPECT_EQ(a.evaluatePortMethod(0, "_OFF", nullptr, 0, out, sizeof(out), false), STATUS_SUCCESS);
    // Port 6 is refused before the driver is asked: its path is absent from the list compared
    // below. The same holds for the input with an unknown signature.
    EXPECT_EQ(a.evaluatePortMethod(6, "_GTF", nullptr, 0, out, sizeof(out), false), STATUS_INVALID_PARAMETER);
    ACPI_EVAL_INPUT_BUFFER_EX bad = {};
    bad.Signature = 0x12345678;
    EXPECT_EQ(a.evaluatePortMethod(0, "_GTF", &bad, sizeof(bad), out, sizeof(out), false), STATUS_INVALID_PARAMETER);
    // The last argument selects the volume slot, so number 1 leads to VOL1 and not PRT1. VOL1 has
    // no _GTF, hence the status is not checked; the path that was tried is what counts.
    a.evaluatePortMethod(1, "_GTF", nullptr, 0, out, sizeof(out), true);
    EXPECT_EQ(acpi().evaluatedPaths,
              (std::vector<std::string>{kCtl + ".PRT0._GTF", kCtl + ".PRT0.PWR0._ON", kCtl + ".PRT0.PWR0._OFF",
                                        kCtl + ".VOL1._GTF"}));
    // A result larger than the output reports the size it needs.
    UCHAR small[12];
    // Twelve bytes hold the output header and nothing of the argument. The header is still
    // written, with the full length at offset 4: 12 for the header, 4 for the argument's type and
    // length, 7 of data, 23 in all.
    EXPECT_EQ(a.evaluatePortMethod(0, "_GTF", nullptr, 0, small, sizeof(small), false), STATUS_BUFFER_OVERFLOW);
    ULONG needed;
    std::memcpy(&needed, small + 4, 4);
    EXPECT_EQ(needed, 12u + 4 + 7);
}

TEST_F(AcpiTest, HbxdAnswersByTheDsmResult) {
    ordinaryNamespace();
    PlatformContext* ctx = start(kPlainDevice);
    ASSERT_NE(ctx, nullptr);
    // True needs two things: the method is present on the controller, and the _DSM ran and
    // returned 0. Argument 2 fails the second condition although the evaluation itself succeeds.
    EXPECT_TRUE(ctx->acpi.HBXD(Wcdl::kControllerPort, 1, Wcdl::kHbxdSendD3));
    EXPECT_FALSE(ctx->acpi.HBXD(Wcdl::kControllerPort, 2, Wcdl::kHbxdSendD3));  // ran, returned 5
    // The namespace still holds the method. Clearing the cached presence bit alone is enough to
    // refuse the call, so the check uses the record made at start-up.
    ctx->acpi.controller.presence &= ~0x40u;
    EXPECT_FALSE(ctx->acpi.HBXD(Wcdl::kControllerPort, 1, Wcdl::kHbxdSendD3));  // no HBXD method
}

TEST_F(AcpiTest, StorageD3EnableFromTheControllerDsd) {
    ordinaryNamespace();
    PlatformContext* ctx = start(kPlainDevice);
    ASSERT_NE(ctx, nullptr);
    Wcdl::StorageD3Result r;
    // Address 0 asks the controller's own _DSD; another address selects a child of a remapping
    // controller. The result keeps storage until free() and is freed before it is filled again.
    ctx->acpi.queryStorageD3Enable(&r, 0);
    ULONG value = 0;
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(r.uuid[0], 0xA0);
    EXPECT_TRUE(r.find(0, &value));
    EXPECT_EQ(value, 1u);
    r.free();

    // Replaces the method after start-up. The next query sees the new answer, so the properties
    // are read afresh and not remembered. The flag stays 1 because a _DSD was read, while the
    // count of 0 says that the property was not in it.
    acpi().addMethod(kCtl + "._DSD", dsdProperties(0, false));
    ctx->acpi.queryStorageD3Enable(&r, 0);
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(r.count, 0u);
    r.free();
}

TEST_F(AcpiTest, RemappingControllerKeepsChildrenSortedByAdr) {
    acpi().addDevice(kCtl);
    // Added out of order on purpose: 0x17, 0x03, 0x12 must come back as 0x03, 0x12, 0x17. With the
    // repeated 0x03 dropped, three entries remain of four children.
    child("RP17", 0x00170000);
    child("RP03", 0x00030000);
    child("RP12", 0x00120000);
    child("XX03", 0x00030000);  // a repeated address is ignored
    acpi().addMethod(kCtl + ".RP12._DSD", dsdProperties(1));
    acpi().addMethod(kCtl + ".RP12.VHBX", AcpiObject::makeInteger(9));
    PlatformContext* ctx = start(kRemapDevice);
    ASSERT_NE(ctx, nullptr);
    Wcdl::ACPI& a = ctx->acpi;
    EXPECT_EQ(a.isRemappingController, 1);
    ASSERT_EQ(a.children.count, 3u);
    EXPECT_EQ(a.children.entries[0].address, 0x00030000u);
    EXPECT_STREQ(a.children.entries[0].record.path, (kCtl + ".RP03").c_str());
    EXPECT_EQ(a.children.entries[1].address, 0x00120000u);
    EXPECT_EQ(a.children.entries[2].address, 0x00170000u);
    EXPECT_EQ(a.ports[0].pathLength, 0u);
    UCHAR out[64];
    // On this kind of controller the port slots stay empty, so a method addressed by port number
    // is refused; children are reached through findChild() by address.
    EXPECT_EQ(a.evaluatePortMethod(0, "_GTF", nullptr, 0, out, sizeof(out), false), STATUS_INVALID_PARAMETER);
    const Wcdl::AcpiObjectRecord* rp12 = a.findChild(0x00120000);
    ASSERT_NE(rp12, nullptr);
    EXPECT_EQ(a.evaluateChildMethod(rp12, Wcdl::kMethodVhbx, nullptr, 0, out, sizeof(out)), STATUS_SUCCESS);
    // RP03 exists but lacks the method, which gives a different status from a port that does not
    // exist.
    EXPECT_EQ(a.evaluateChildMethod(a.findChild(0x00030000), Wcdl::kMethodVhbx, nullptr, 0, out, sizeof(out)),
              STATUS_NOT_IMPLEMENTED);
    Wcdl::StorageD3Result r;
    a.queryStorageD3Enable(&r, 0x00120000);
    ULONG value = 0;
    EXPECT_TRUE(r.find(0, &value));
    EXPECT_EQ(value, 1u);
    r.free();
    a.queryStorageD3Enable(&r, 0x00990000);  // no such child
    // An unknown address leaves the flag at 0, unlike a _DSD that was read but lacks the property.
    EXPECT_EQ(r.flag, 0);
}

TEST_F(AcpiTest, MalformedAnswersAreBounded) {
    ordinaryNamespace();
    // An enumeration whose child claims a name far longer than the answer.
    std::vector<uint8_t> answer(8 + 12 + 12, 0);
    // The header promises two children in 32 bytes. The first is sound, with a four-byte name
    // including its terminator. The second starts at offset 20 and claims 0x7FFFFFF0 name bytes
    // where 4 remain.
    uint32_t header[2] = {ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE, 2};
    std::memcpy(answer.data(), header, 8);
    uint32_t first[2] = {0, 4};
    std::memcpy(answer.data() + 8, first, 8);
    std::memcpy(answer.data() + 16, "\\_S", 4);
    uint32_t second[2] = {0, 0x7FFFFFF0};
    std::memcpy(answer.data() + 20, second, 8);
    // Has to be in place before start(), which is when the children are enumerated.
    acpi().rawEnumeration[kCtl] = answer;
    // A _DSD nested 40 packages deep, and one whose lengths run past the answer.
    AcpiObject deep = AcpiObject::makeInteger(1);
    // Each turn wraps the previous value in one more package, so a reader that recurses without a
    // limit would go 40 levels down.
    for (int i = 0; i < 40; ++i) deep = AcpiObject::makePackage({deep});
    auto deepBody = hbxos::AcpiDriver::encode({AcpiObject::makeBuffer(std::vector<uint8_t>(16, 1)), deep});
    std::vector<uint8_t> deepAnswer(12);
    // The outer header is correct, with the true total length and two arguments, so the nesting is
    // the one thing wrong with this answer.
    uint32_t h[3] = {ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE, static_cast<uint32_t>(12 + deepBody.size()), 2};
    std::memcpy(deepAnswer.data(), h, 12);
    deepAnswer.insert(deepAnswer.end(), deepBody.begin(), deepBody.end());
    PlatformContext* ctx = start(kPlainDevice);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->acpi.ports[0].pathLength, 0u);

    // Fills in the controller's record by hand, so that the query reaches the prepared _DSD answer
    // whatever the broken enumeration left there.
    ctx->acpi.controller.presence |= 0x80;
    std::strcpy(ctx->acpi.controller.path, kCtl.c_str());
    ctx->acpi.controller.pathLength = static_cast<ULONG>(kCtl.size());
    acpi().rawResults[kCtl + "._DSD"] = deepAnswer;
    Wcdl::StorageD3Result r;
    ctx->acpi.queryStorageD3Enable(&r, 0);
    EXPECT_EQ(r.count, 0u);
    r.free();

    std::vector<uint8_t> lying(12 + 8);
    // The header agrees with the 20-byte buffer, but the package inside claims 0xFFF0 bytes where
    // 4 follow its own header. Checking the outer length alone would not catch this.
    uint32_t h2[3] = {ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE, 20, 1};
    std::memcpy(lying.data(), h2, 12);
    uint16_t arg[2] = {ACPI_METHOD_ARGUMENT_PACKAGE, 0xFFF0};
    std::memcpy(lying.data() + 12, arg, 4);
    acpi().rawResults[kCtl + "._DSD"] = lying;
    ctx->acpi.queryStorageD3Enable(&r, 0);
    EXPECT_EQ(r.count, 0u);
    r.free();
}

TEST_F(AcpiTest, RequestThatOutlivesItsWaitCompletesIntoItsOwnRecord) {
    ordinaryNamespace();
    PlatformContext* ctx = start(kPlainDevice);
    ASSERT_NE(ctx, nullptr);
    // The driver keeps the request, so the call can end only by its own time limit.
    acpi().neverComplete = true;
    std::vector<UCHAR> out(64, 0xCD);
    int64_t before = machine.now();
    NTSTATUS status = ctx->acpi.evaluatePortMethod(0, "_GTF", nullptr, 0, out.data(), 64, false);
    EXPECT_FALSE(NT_SUCCESS(status));
    // Ten seconds, counted in units of 100 nanoseconds.
    EXPECT_GE(machine.now() - before, 10LL * 10000000);
    EXPECT_EQ(acpi().pendingRequests(), 1u);
    // A new fill pattern after the call has returned makes a late write into this buffer visible.
    out.assign(64, 0xEE);
    // The late answer must not reach the caller's buffer (or freed memory).
    acpi().neverComplete = false;
    acpi().completePending(STATUS_SUCCESS);
    EXPECT_EQ(out[0], 0xEE);
}

// Keeps the codes in order of arrival, so a doubled delivery would show as a second entry.
class Listener : public Wcdl::AcpiNotifyListener {
public:
    void acpiNotify(ULONG code) override { codes.push_back(code); }
    std::vector<ULONG> codes;
};

TEST_F(AcpiTest, NotificationsReachListenersAndAreDroppedWithTheirObject) {
    ordinaryNamespace();
    PlatformContext* ctx = start(kPlainDevice);
    ASSERT_NE(ctx, nullptr);
    Listener l;
    Wcdl::AcpiNotifyListener* list[] = {&l};
    ASSERT_TRUE(ctx->acpi.registerNotifications(list, 1));
    // A repeated registration succeeds without adding another: one notification gives one code,
    // and the driver counts one registration.
    EXPECT_TRUE(ctx->acpi.registerNotifications(list, 1));  // once per object
    acpi().notify(kCtl, 0x80);
    EXPECT_EQ(l.codes, std::vector<ULONG>{0x80});
    EXPECT_EQ(acpi().notificationRegistrations(), 1u);
    // Leaving ends the context, and its registration must go too, or the driver would still call
    // into an object that is gone.
    leave(extensions_.back());
    EXPECT_EQ(acpi().notificationRegistrations(), 0u);
}

// The method of the adapter's own object in the namespace, as StorPort evaluates it for the
// adapter (its complex input names the method); a missing method or another name fails.
TEST_F(AcpiTest, StorPortEvaluatesTheAdaptersOwnMethods) {
    ordinaryNamespace();
    PlatformContext* ctx = start(kPlainDevice);
    ASSERT_NE(ctx, nullptr);
    void* ext = ctx->firstUserExtension();
    // Lays out the complex input without arguments: signature, four name bytes at offset 4, then
    // eight zero bytes for argument size and count.
    auto input = [](const char (&name)[5]) {
        std::vector<uint8_t> in(16, 0);
        const uint32_t signature = ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE;
        std::memcpy(in.data(), &signature, 4);
        std::memcpy(in.data() + 4, name, 4);
        return in;
    };
    auto method = [](const char (&name)[5]) {
        uint32_t v;
        std::memcpy(&v, name, 4);
        return v;
    };
    // The second row names two methods that both exist, so only their disagreement can fail it. In
    // the third the names agree and the method is missing.
    struct Row {
        const char* name;
        const char* method;
        const char* inputNames;
        ULONG status;
    } rows[] = {{"AdaptersMethod", "HBXD", "HBXD", STOR_STATUS_SUCCESS},
                {"InputNamesAnother", "HBXD", "_DSD", STOR_STATUS_UNSUCCESSFUL},
                {"NoSuchMethod", "VPOF", "VPOF", STOR_STATUS_UNSUCCESSFUL}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // One byte longer than the name and zeroed, which gives the terminated five-character
        // arrays that the helpers take by reference.
        char m[5] = {}, n[5] = {};
        std::memcpy(m, r.method, 4);
        std::memcpy(n, r.inputNames, 4);
        std::vector<uint8_t> in = input(reinterpret_cast<const char(&)[5]>(n));
        std::vector<uint8_t> out(64, 0xEE);
        uint32_t returned = 0;
        const ULONG status = acpi().evaluateAdapterMethod(ext, method(reinterpret_cast<const char(&)[5]>(m)),
                                                          in.data(), static_cast<uint32_t>(in.size()), out.data(),
                                                          static_cast<uint32_t>(out.size()), &returned)
                                 ? STOR_STATUS_SUCCESS
                                 : STOR_STATUS_UNSUCCESSFUL;
        EXPECT_EQ(status, r.status);
        // After a failure the output has no header to check.
        if (r.status != STOR_STATUS_SUCCESS) continue;
        uint32_t header[3];
        std::memcpy(header, out.data(), sizeof header);
        EXPECT_EQ(header[0], ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE);
        EXPECT_EQ(header[2], 1u);
        EXPECT_EQ(returned, header[1]);
        uint64_t value = 0;
        // The value lies behind the 12-byte header and the argument's own 4 bytes of type and
        // length.
        std::memcpy(&value, out.data() + 16, 4);
        EXPECT_EQ(value, 1u) << "HBXD's integer";
    }
}

}  // namespace
}  // namespace contexttest
