// The task files a port's ACPI object gives for its drive, through the ACPI
// stand-in: _SDD hears the drive's IDENTIFY data, the _GTF answer is counted
// in whole task files of what it really holds, an answer larger than the
// first buffer is fetched again in one of its size, and a port without _GTF
// has none.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../context/ContextFixture.h"
#include "ahci/AhciAcpi.h"

namespace {

using hbxos::AcpiObject;
using hbxos::AcpiResult;

const std::string kCtl = "\\_SB.PC00.SAT0";

std::vector<uint8_t> taskFiles(size_t bytes) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i * 3 + 1);
    return v;
}

class AhciAcpiTaskFilesTest : public contexttest::ContextTest {
protected:
    hbxos::AcpiDriver& acpi() { return hbxos::AcpiDriver::current(); }

    // Port 0 with _SDD and a _GTF answering `answer` (no value when empty); port 1 without either.
    PlatformContext* start(std::vector<AcpiObject> answer) {
        acpi().addDevice(kCtl);
        acpi().addDevice(kCtl + ".PRT0");
        acpi().addMethod(kCtl + ".PRT0._ADR", AcpiObject::makeInteger(0x0000FFFF));
        acpi().addMethod(kCtl + ".PRT0._SDD", [this](const std::vector<AcpiObject>& args) {
            if (!args.empty()) sddArgument = args[0].bytes;
            return AcpiResult{0, {AcpiObject::makeInteger(0)}};
        });
        acpi().addMethod(kCtl + ".PRT0._GTF", [this, answer](const std::vector<AcpiObject>&) {
            ++gtfCalls;
            return AcpiResult{0, answer};
        });
        acpi().addDevice(kCtl + ".PRT1");
        acpi().addMethod(kCtl + ".PRT1._ADR", AcpiObject::makeInteger(0x0001FFFF));
        addController(contexttest::kPlainDevice);
        void* ext = adapter();
        acpi().attach(ext, kCtl);
        return join(ext, portConfig());
    }

    std::vector<uint8_t> sddArgument;
    int gtfCalls = 0;
};

struct GtfCase {
    const char* name;
    size_t answerBytes;
    LONG length;
    ULONG count;
    int calls;
};

class GtfAnswers : public AhciAcpiTaskFilesTest, public ::testing::WithParamInterface<GtfCase> {};

TEST_P(GtfAnswers, TaskFilesAreCountedInWholeSevenByteRecordsOfTheAnswer) {
    const GtfCase& c = GetParam();
    const std::vector<uint8_t> answer = taskFiles(c.answerBytes);
    PlatformContext* ctx = start({AcpiObject::makeBuffer(answer)});
    ASSERT_NE(ctx, nullptr);
    UCHAR identify[512];
    for (int i = 0; i < 512; ++i) identify[i] = static_cast<UCHAR>(i ^ 0x5A);
    AhciAcpiTaskFiles files(&ctx->poolOwner);
    files.evaluate(&ctx->acpi, 0, identify);
    EXPECT_EQ(sddArgument, std::vector<uint8_t>(identify, identify + 512));
    EXPECT_EQ(gtfCalls, c.calls);
    EXPECT_EQ(files.length(), c.length);
    ASSERT_EQ(files.count(), c.count);
    for (ULONG i = 0; i < files.count(); ++i) {
        EXPECT_EQ(std::memcmp(files.taskFile(i), answer.data() + 7 * i, 7), 0) << i;
    }
    EXPECT_EQ(files.taskFile(c.count), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GtfAnswers,
    ::testing::Values(GtfCase{"One", 7, 7, 1, 1}, GtfCase{"Partial", 10, 10, 1, 1},
                      GtfCase{"FillsTheFirstBuffer", 238, 238, 34, 1},
                      GtfCase{"NeedsALargerBuffer", 700, 700, 100, 2}),
    [](const ::testing::TestParamInfo<GtfCase>& info) { return std::string(info.param.name); });

TEST_F(AhciAcpiTaskFilesTest, APortWithoutGtfAndAnAnswerThatIsNoBufferGiveNoTaskFiles) {
    PlatformContext* ctx = start({AcpiObject::makeInteger(5)});
    ASSERT_NE(ctx, nullptr);
    AhciAcpiTaskFiles files(&ctx->poolOwner);
    files.evaluate(&ctx->acpi, 1, nullptr);
    EXPECT_EQ(files.length(), -1);
    EXPECT_EQ(files.count(), 0u);
    files.evaluate(&ctx->acpi, 7, nullptr);
    EXPECT_EQ(files.length(), -1);
    files.evaluate(nullptr, 0, nullptr);
    EXPECT_EQ(files.length(), -1);
    // An integer where a buffer belongs holds no task files.
    files.evaluate(&ctx->acpi, 0, nullptr);
    EXPECT_EQ(files.length(), 0);
    EXPECT_EQ(files.count(), 0u);
}

// Firmware whose _GTF returns nothing at all: the ACPI driver answers an
// empty output and the port gets no task files.
TEST_F(AhciAcpiTaskFilesTest, AGtfThatReturnsNoValueGivesNoTaskFiles) {
    PlatformContext* ctx = start({});
    ASSERT_NE(ctx, nullptr);
    AhciAcpiTaskFiles files(&ctx->poolOwner);
    files.evaluate(&ctx->acpi, 0, nullptr);
    EXPECT_EQ(gtfCalls, 1);
    EXPECT_EQ(files.length(), 0);
    EXPECT_EQ(files.count(), 0u);
    EXPECT_EQ(files.taskFile(0), nullptr);
}

TEST_F(AhciAcpiTaskFilesTest, EachEvaluationReplacesTheBufferOfTheOneBefore) {
    PlatformContext* ctx = start({AcpiObject::makeBuffer(taskFiles(400))});
    ASSERT_NE(ctx, nullptr);
    AhciAcpiTaskFiles files(&ctx->poolOwner);
    // Rediscoveries: with the leak checker on, a buffer not given back shows.
    for (int i = 0; i < 5; ++i) {
        files.evaluate(&ctx->acpi, 0, nullptr);
        ASSERT_EQ(files.count(), 57u);
    }
    files.evaluate(&ctx->acpi, 1, nullptr);
    EXPECT_EQ(files.length(), -1);
}

}  // namespace
