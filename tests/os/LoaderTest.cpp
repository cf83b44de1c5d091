// The loader: an image resolves platform routines against the program, and a
// private copy has statics of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "driver/platform/DriverGlobals.h"
#include "nt/irp.h"
#include "os/MachineFixture.h"
#include "os/loader/DriverImage.h"

namespace {

using hbxos::DriverImage;

// Loads the test image and the driver image through DriverImage::load, plainly or as a private
// copy, and checks that each load keeps its own statics and globals. Exported symbols are looked
// up by name, so a test reads and calls into each image directly and compares what the two hold.
// The images sit in local pointers and are unloaded before the fixture's destructor looks for
// violations and leaks.
class LoaderTest : public MachineTest {};

// T must be the symbol's exact function pointer type, since the cast checks nothing. A missing
// name is reported by that name and null is returned.
template <typename T>
T fn(const DriverImage& image, const char* name) {
    void* p = image.symbol(name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<T>(p);
}

TEST_F(LoaderTest, SecondCopyHasItsOwnStatics) {
    std::string error;
    auto first = DriverImage::load(HBX_TEST_IMAGE, false, &error);
    ASSERT_NE(first, nullptr) << error;
    auto second = DriverImage::load(HBX_TEST_IMAGE, true, &error);
    ASSERT_NE(second, nullptr) << error;
    EXPECT_FALSE(first->isPrivateCopy());
    EXPECT_TRUE(second->isPrivateCopy());
    EXPECT_NE(second->loadedPath(), first->loadedPath());

    // Only the address of this int matters: it is compared below with the pointer the first image
    // recorded.
    int driverObject = 0;
    EXPECT_EQ(first->callEntry(&driverObject, nullptr), STATUS_SUCCESS);
    // Two calls against one for the first image make the counters tell the copies apart: shared
    // statics would show 3 in both.
    EXPECT_EQ(second->callEntry(nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(second->callEntry(nullptr, nullptr), STATUS_SUCCESS);

    EXPECT_EQ(fn<int (*)()>(*first, "testImageEntries")(), 1);
    EXPECT_EQ(fn<int (*)()>(*second, "testImageEntries")(), 2);
    EXPECT_EQ(fn<void* (*)()>(*first, "testImageDriverObject")(), &driverObject);
    EXPECT_EQ(fn<void* (*)()>(*second, "testImageDriverObject")(), nullptr);
    // The image's KeGetCurrentIrql is the machine's.
    EXPECT_EQ(fn<int (*)()>(*first, "testImageIrql")(), PASSIVE_LEVEL);

    // Copied into a string of its own, because the image object that reports the path is gone
    // after the reset.
    std::string copy = second->loadedPath();
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(copy)) << "the copy is removed on unload";
}

// The copy lives in memory: a run killed while the dump instance is loaded leaves no
// image of tens of megabytes in the temporary folder, and loading one writes nothing there.
TEST_F(LoaderTest, PrivateCopyLeavesNothingInTheTemporaryFolder) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes running side by side out of each other's
    // folder.
    const fs::path folder = fs::temp_directory_path() / ("hbx-loader-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const char* before = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate what getenv returned; afterwards the old
    // pointer is only compared with null, to tell a variable that was unset from one that was set.
    const std::string saved = before != nullptr ? before : "";
    setenv("TMPDIR", folder.c_str(), 1);
    std::string error;
    auto copy = DriverImage::load(HBX_TEST_IMAGE, true, &error);
    // Read right after the load, but judged only once TMPDIR is back: a failing ASSERT leaves the
    // test at once and would otherwise leave the variable changed for later tests.
    const bool empty = fs::is_empty(folder);
    if (before != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    ASSERT_NE(copy, nullptr) << error;
    EXPECT_TRUE(copy->isPrivateCopy());
    EXPECT_TRUE(empty) << "the copy was written to " << folder;
    EXPECT_TRUE(fs::exists(copy->loadedPath())) << "the copy is reachable by its path while loaded";
    // Nobody called this copy's entry, so a count of 0 shows that loading alone does not run it.
    EXPECT_EQ(fn<int (*)()>(*copy, "testImageEntries")(), 0);
    copy.reset();
    fs::remove_all(folder);
}

TEST_F(LoaderTest, MissingImageIsReported) {
    std::string error;
    EXPECT_EQ(DriverImage::load("/nonexistent/hbxvol.so", false, &error), nullptr);
    EXPECT_NE(error.find("does not exist"), std::string::npos);
}

// The product image: the normal instance and the crash-dump instance each
// decide their own operating mode in their own globals.
TEST_F(LoaderTest, DriverImageCopiesKeepSeparateGlobals) {
    if (!std::filesystem::exists(HBX_DRIVER_IMAGE)) GTEST_SKIP() << "driver image not built";
    std::string error;
    auto normal = DriverImage::load(HBX_DRIVER_IMAGE, false, &error);
    ASSERT_NE(normal, nullptr) << error;
    auto dump = DriverImage::load(HBX_DRIVER_IMAGE, true, &error);
    ASSERT_NE(dump, nullptr) << error;
    static WCHAR path[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hbxvol";
    // Length leaves out the terminating null and MaximumLength includes it: 58 characters give 116
    // and 118 bytes.
    UNICODE_STRING reg{static_cast<USHORT>(sizeof(path) - 2), static_cast<USHORT>(sizeof(path)), path};
    DRIVER_OBJECT driverObject{};
    EXPECT_EQ(normal->callEntry(&driverObject, &reg), STATUS_SUCCESS);
    // Both instances get the same registry path; this one gets no driver object, and its globals
    // must show that along with the crash-dump mode.
    EXPECT_EQ(dump->callEntry(nullptr, &reg), STATUS_SUCCESS);
    // The record is read through this test's own definition of DriverGlobals, so the image must be
    // built with the same layout.
    auto normalGlobals = static_cast<DriverGlobals*>(normal->symbol("gDriverGlobalsRecord"));
    auto dumpGlobals = static_cast<DriverGlobals*>(dump->symbol("gDriverGlobalsRecord"));
    ASSERT_NE(normalGlobals, nullptr);
    ASSERT_NE(dumpGlobals, nullptr);
    ASSERT_NE(normalGlobals, dumpGlobals);
    EXPECT_EQ(normalGlobals->operatingMode, OperatingMode::Normal);
    EXPECT_EQ(normalGlobals->driverObject, &driverObject);
    EXPECT_EQ(dumpGlobals->operatingMode, OperatingMode::CrashdumpHibernate);
    EXPECT_EQ(dumpGlobals->driverObject, nullptr);
}

}  // namespace
