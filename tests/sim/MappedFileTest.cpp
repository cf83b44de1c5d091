// A host file that `disk write` maps: its bytes are the file's, and a file
// another program cuts short under the copy is seen as changed instead of
// stopping the process, whether the cut lands on a page boundary (the pages
// past it fault) or inside the last page (no fault, the size tells), and a
// fault elsewhere is no business of the mapping's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <vector>

#include "sim/MappedFile.h"

namespace hbxsim {
namespace {

class MappedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        path = std::filesystem::temp_directory_path() / ("hbx-mapped-" + std::to_string(::getpid()));
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        bytes.resize(3 * page + 100);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
        std::filesystem::remove(path);
    }
    // Every byte of the mapping, read the way the class layer reads it.
    static std::vector<uint8_t> readAll(const MappedFile& m) {
        const volatile uint8_t* p = m.data();
        std::vector<uint8_t> out(m.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = p[i];
        return out;
    }

    size_t page = 4096;
    std::filesystem::path path;
    int fd = -1;
    std::vector<uint8_t> bytes;
};

TEST_F(MappedFileTest, AFileMappedWholeReadsAsItsBytesAndStaysUnchanged) {
    MappedFile m;
    ASSERT_EQ(m.map(fd, bytes.size()), "");
    EXPECT_EQ(readAll(m), bytes);
    EXPECT_FALSE(m.changed());
    MappedFile empty;
    EXPECT_EQ(empty.map(fd, 0), "");
    EXPECT_FALSE(empty.changed());
}

TEST_F(MappedFileTest, AFileCutShortUnderTheMappingIsChangedNotAFault) {
    const struct {
        const char* what;
        size_t cutTo;
    } cases[] = {{"on a page boundary: the pages past it fault", page},
                 {"inside the last page: no fault, the size tells", 3 * page + 10},
                 {"to nothing", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        MappedFile m;
        ASSERT_EQ(m.map(fd, bytes.size()), "");
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.cutTo)), 0);
        const std::vector<uint8_t> seen = readAll(m);  // would stop the process unguarded
        EXPECT_TRUE(m.changed());
        EXPECT_TRUE(std::equal(seen.begin(), seen.begin() + static_cast<long>(c.cutTo), bytes.begin()))
            << "the bytes before the cut are the file's";
        for (size_t i = c.cutTo; i < seen.size(); ++i) ASSERT_EQ(seen[i], 0) << "byte " << i;
    }
}

// Once the mapping is gone, a bus error is what it was before: the handler that was there
// before the mapping is back.
TEST_F(MappedFileTest, TheEarlierHandlerIsBackOnceTheMappingIsGone) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGBUS, nullptr, &before), 0);
    {
        MappedFile m;
        ASSERT_EQ(m.map(fd, bytes.size()), "");
        struct sigaction during {};
        ASSERT_EQ(::sigaction(SIGBUS, nullptr, &during), 0);
        EXPECT_NE(reinterpret_cast<void*>(during.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGBUS, nullptr, &after), 0);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
}

}  // namespace
}  // namespace hbxsim
