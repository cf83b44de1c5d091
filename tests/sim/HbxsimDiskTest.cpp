// hbxsim's disk and scsi commands as a user runs them, each a run of its own
// on one state directory, through the class layer and the whole stack the
// loaded driver builds: a host file written to a disk and read back is the
// same file and lies in the drive's image where the disk's bytes are; a copy
// that does not fit is refused before a byte moves; and the replies of SCSI
// commands, printed as hex, are read by sg3_utils' decoders without a remark
// and say what the drive is.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "raid/metadata/Mpb.h"
#include "sim/MachineDescription.h"
#include "sim/RaidFactory.h"
#include "sim/SimStateTest.h"
#include "tests/common/SgDecoders.h"
#include "tests/common/FileBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Ran {
    int exit = -1;
    std::string out;  // standard output and error together
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Ran run(const std::string& command) {
    Ran r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool onPath(const std::string& tool) { return run("command -v " + tool).exit == 0; }

using testfiles::readFile;

void writeFile(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

class HbxsimDiskTest : public simtest::SimStateTest {
protected:
    Ran hbxsim(const std::string& args) {
        return run(std::string(HBXSIM_PROGRAM) + " --state " + quote(dir.string()) + " " + args);
    }
    std::filesystem::path file(const std::string& name) const { return dir.parent_path() / (dir.filename().string() + "-" + name); }
    void TearDown() override {
        for (const char* n : {"in.bin", "out.bin", "around.bin", "data.hex", "machine.toml"}) std::filesystem::remove(file(n));
        simtest::SimStateTest::TearDown();
    }
};

TEST_F(HbxsimDiskTest, AFileWrittenToADiskReadsBackTheSameAndLiesInTheDrivesImage) {
    // A size and an offset that are not whole blocks: the blocks around keep their bytes.
    Bytes data((3u << 20) + 1000);
    std::mt19937_64 random(5);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    writeFile(file("in.bin"), data);
    const uint64_t offset = (1u << 20) + 100;

    Ran w = hbxsim("disk write --disk nvme0 --file " + quote(file("in.bin").string()) + " --offset " +
                   std::to_string(offset));
    ASSERT_EQ(w.exit, 0) << w.out;
    EXPECT_NE(w.out.find("Wrote " + std::to_string(data.size()) + " bytes"), std::string::npos) << w.out;

    Ran r = hbxsim("disk read --disk nvme0 --file " + quote(file("out.bin").string()) + " --offset " +
                   std::to_string(offset) + " --bytes " + std::to_string(data.size()));
    ASSERT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(readFile(file("out.bin")) == data);
    // The bytes just before and after were never written: a new drive reads zeroes there.
    Ran around = hbxsim("--json disk read --disk nvme0 --file " + quote(file("around.bin").string()) + " --offset " +
                        std::to_string(offset - 100) + " --bytes 100");
    ASSERT_EQ(around.exit, 0) << around.out;
    EXPECT_EQ(readFile(file("around.bin")), Bytes(100, 0));
    EXPECT_NE(around.out.find("\"bytesCopied\": 100"), std::string::npos) << around.out;
    // A pass-through disk's byte n is the drive's byte n: its image is the raw medium.
    EXPECT_TRUE(readFile(dir / "nvme0.img", offset, data.size()) == data);
    EXPECT_EQ(readFile(dir / "nvme1.img", offset, 4096), Bytes(4096, 0)) << "the other drive is untouched";
}

TEST_F(HbxsimDiskTest, ACopyThatDoesNotFitIsRefusedBeforeAByteMoves) {
    const uint64_t size = hbxsim::MachineDescription::builtIn().findDrive("nvme1")->capacityBytes();
    writeFile(file("in.bin"), Bytes(8192, 0xA5));
    Ran w = hbxsim("disk write --disk nvme1 --file " + quote(file("in.bin").string()) + " --offset " +
                   std::to_string(size - 4096));
    EXPECT_EQ(w.exit, 2) << w.out;
    EXPECT_NE(w.out.find("does not fit on nvme1"), std::string::npos) << w.out;
    EXPECT_EQ(readFile(dir / "nvme1.img", size - 4096, 4096), Bytes(4096, 0));
    Ran r = hbxsim("disk read --disk nvme1 --file " + quote(file("out.bin").string()) + " --offset " +
                   std::to_string(size + 1));
    EXPECT_EQ(r.exit, 2) << r.out;
    EXPECT_NE(r.out.find("is past the end of nvme1"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(file("out.bin"))) << "no file made for a copy refused";

    // A host file that is one of the state directory's under another name (a hard link to a
    // drive's identity file, a symbolic link to its image) is never written: the machine's
    // files stay as they were.
    const auto identity = readFile(dir / "nvme1.img.drive");
    std::filesystem::create_hard_link(dir / "nvme1.img.drive", file("out.bin"));
    std::filesystem::create_symlink(dir / "nvme1.img", file("around.bin"));
    const std::pair<const char*, const char*> links[] = {
        {"out.bin", "is the state directory's nvme1.img.drive under another name"},
        {"around.bin", "is in the state directory, whose files are the machine's own"},
    };
    for (const auto& [name, text] : links) {
        Ran linked = hbxsim("disk read --disk nvme0 --file " + quote(file(name).string()) + " --bytes 4096");
        EXPECT_EQ(linked.exit, 2) << linked.out;
        EXPECT_NE(linked.out.find(text), std::string::npos) << linked.out;
    }
    EXPECT_EQ(readFile(dir / "nvme1.img.drive"), identity);
    EXPECT_EQ(std::filesystem::file_size(dir / "nvme1.img"), size);
    EXPECT_EQ(hbxsim("show").exit, 0) << "the state directory is intact";
}

// A copy into a host file that cannot take it (a full device here) fails and
// says where, also when the bytes fail only as they are flushed at the end;
// it is never reported read.
TEST_F(HbxsimDiskTest, AReadIntoAFileThatCannotTakeItFailsAndSaysSo) {
    for (const char* bytes : {"100", "4096"}) {
        Ran r = hbxsim(std::string("disk read --disk nvme0 --file /dev/full --bytes ") + bytes);
        EXPECT_EQ(r.exit, 1) << r.out;
        EXPECT_NE(r.out.find("writing /dev/full failed"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Read " + std::string(bytes) + " bytes"), std::string::npos) << r.out;
    }
    Ran j = hbxsim("--json disk read --disk nvme0 --file /dev/full --bytes 100");
    EXPECT_EQ(j.exit, 1) << j.out;
    auto doc = nlohmann::json::parse(j.out.substr(j.out.find('{'), j.out.rfind('}') - j.out.find('{') + 1));
    EXPECT_EQ(doc.at("read"), false) << j.out;
    EXPECT_EQ(doc.at("clean"), false) << j.out;
}

// The host file system under the drive images fills up (a file-size limit
// stands in for it: writes past it fail as on a full disk). The volume's
// writes sit in the drives' caches and fail when they go to the images: the
// command fails, and never says it wrote.
TEST_F(HbxsimDiskTest, ARaidWriteTheDrivesCouldNotKeepIsNeverReportedWritten) {
    const uint64_t memory = hbxsim::minimumMemoryBytes();
    std::string text = "[machine]\nprocessors = 2\nmemory = " + std::to_string(memory) + "\n";
    for (int i = 0; i < 2; ++i) text += "[[nvme]]\nname = \"n" + std::to_string(i) + "\"\ncapacity = \"1 GiB\"\n";
    std::ofstream(file("machine.toml")) << text;
    const std::string machine = "--machine " + quote(file("machine.toml").string()) + " ";
    {
        // A pre-made volume: its metadata written by the factory step.
        hbxsim::SimMachine sim(hbxsim::MachineDescription::load(file("machine.toml").string()), options());
        hbxsim::RaidFactory::create(sim, {"V", 0, {"n0", "n1"}, 64, 0, false});
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }

    // Room for the machine's memory and 8 MiB more in any one file; 64 MiB more per member is written.
    const uint64_t limitKiB = (memory >> 10) + 8 * 1024;
    const uint64_t mib = 2 * ((memory >> 20) + 64);
    const std::string limited = "bash -c " + quote("ulimit -f " + std::to_string(limitKiB) + " && exec \"$0\" \"$@\"") + " ";
    for (const char* format : {"", "--json "}) {
        Ran w = run(limited + std::string(HBXSIM_PROGRAM) + " --state " + quote(dir.string()) + " " + format + machine +
                    "raid write --volume V --seed 1 --mib " + std::to_string(mib));
        EXPECT_EQ(w.exit, 1) << w.out;
        EXPECT_EQ(w.out.find("Wrote"), std::string::npos) << w.out;
        EXPECT_NE(w.out.find("cache flush failed"), std::string::npos) << w.out;
        // The driver says so itself: the volume's flush failed, not only the power-off's.
        EXPECT_NE(w.out.find("SYNCHRONIZE CACHE on V failed"), std::string::npos) << w.out;
        if (*format) {
            auto doc = nlohmann::json::parse(w.out.substr(w.out.find('{'), w.out.rfind('}') - w.out.find('{') + 1));
            EXPECT_EQ(doc.at("written"), false) << w.out;
        }
    }
}

// A host that cannot give the machine what it needs (here a file-size limit
// below where a drive's image must grow) is a failure said plainly, exit 1,
// never an abort and never a success; what the limit does not touch (the
// machine's memory is not a file) still runs.
TEST_F(HbxsimDiskTest, AHostThatCannotRunTheMachineIsAFailureNotACrash) {
    ASSERT_EQ(hbxsim("show").exit, 0);
    const std::filesystem::path block = file("in.bin");
    writeFile(block, Bytes(4096, 0x5A));
    const std::string limited = "bash -c " + quote("ulimit -f 1024 && exec \"$0\" \"$@\"") + " " + HBXSIM_PROGRAM +
                                " --state " + quote(dir.string()) + " ";
    const struct {
        std::string command;
        int exit;
        const char* says;
    } cases[] = {
        {"show", 0, "shut down cleanly"},
        {"--json raid list", 0, "\"arrays\""},
        {"disk read --disk nvme0 --bytes 512 --file /dev/null", 0, "Read 512 bytes"},
        {"disk write --disk nvme0 --offset 67108864 --file " + quote(block.string()), 1, "cache flush failed"},
        {"disk write --disk sata0 --offset 67108864 --file " + quote(block.string()), 1, "cache flush failed"},
    };
    for (const auto& c : cases) {
        Ran r = run(limited + c.command);
        EXPECT_EQ(r.exit, c.exit) << c.command << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.command << "\n" << r.out;
    }
}

// A name read from a disk that holds control characters never reaches the
// terminal, in any section of the report, and JSON carries it written out.
TEST_F(HbxsimDiskTest, NamesReadFromDisksAreWrittenOutInEverySection) {
    {
        hbxsim::SimMachine::Options o = options();
        hbxsim::SimMachine sim(hbxsim::MachineDescription::builtIn(), o);
        hbxsim::RaidFactory::create(sim, {"EVILNAME", 1, {"nvme2", "nvme3"}, 64, 16, false});
        // The metadata is outside input: rename the volume on the drives with an escape sequence.
        for (const char* drive : {"nvme2", "nvme3"}) {
            auto& store = sim.store(drive);
            const uint64_t n = store.capacity();
            Bytes image(512);
            ASSERT_TRUE(store.read(mpbAnchorLba(n), 1, image).ok());
            const ULONG size = Mpb::imageSize(image.data());
            const ULONG sectors = mpbSectors(size);
            Bytes rest(static_cast<size_t>(sectors - 1) * 512);
            ASSERT_TRUE(store.read(mpbWriteLba(n, size), sectors - 1, rest).ok());
            image.insert(image.end(), rest.begin(), rest.end());
            const std::string evil = "EV\x1b[2JAM";
            auto at = std::search(image.begin(), image.end(), std::begin("EVILNAME"), std::end("EVILNAME") - 1);
            ASSERT_NE(at, image.end());
            std::copy(evil.begin(), evil.end(), at);
            Mpb::updateChecksum(image.data());
            Bytes arranged(static_cast<size_t>(sectors) * 512);
            mpbArrangeForWrite(image.data(), sectors, arranged.data());
            ASSERT_TRUE(store.write(mpbWriteLba(n, size), sectors, arranged).ok());
        }
        ASSERT_TRUE(sim.shutdown());
    }
    auto printable = [](const std::string& out) {
        return std::all_of(out.begin(), out.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); });
    };
    for (const std::string command : {"show", "--json show", "raid list", "--json raid list"}) {
        Ran r = hbxsim(command);
        EXPECT_TRUE(printable(r.out)) << command << "\n" << r.out;
        // In JSON the backslash of \x1B is itself escaped.
        const std::string shown = command.starts_with("--json") ? R"(EV\\x1B[2JAM)" : R"(EV\x1B[2JAM)";
        EXPECT_NE(r.out.find(shown), std::string::npos) << command << "\n" << r.out;
    }
}

TEST_F(HbxsimDiskTest, ShowListsEachNvmeDriveAsAReadyDiskNamedAfterIt) {
    Ran show = hbxsim("--json show");
    ASSERT_EQ(show.exit, 0) << show.out;
    auto doc = nlohmann::json::parse(show.out);
    std::map<std::string, nlohmann::json> byName;
    for (const auto& d : doc.at("disks").at("disks")) byName[d.at("name")] = d;
    for (const char* name : {"nvme0", "nvme1"}) {
        ASSERT_TRUE(byName.count(name)) << show.out;
        const auto& d = byName[name];
        EXPECT_EQ(d.at("kind"), "NVMe drive");
        EXPECT_EQ(d.at("state"), "ready");
        EXPECT_EQ(d.at("capacityBytes").get<uint64_t>(),
                  hbxsim::MachineDescription::builtIn().findDrive(name)->capacityBytes());
    }
}

// ---------------------------------------------------------------- scsi, read by sg3_utils

using sgdecode::Decoded;
using sgdecode::lower;
using sgdecode::remarks;

class HbxsimScsiTest : public HbxsimDiskTest {
protected:
    // The reply of one command as hbxsim prints it with --hex, and that output decoded.
    Decoded decode(const std::string& disk, const std::string& cdb, unsigned dataIn, const std::string& decoder) {
        Ran r = hbxsim("scsi --hex --disk " + disk + " --cdb " + quote(cdb) + " --data-in " + std::to_string(dataIn));
        EXPECT_EQ(r.exit, 0) << cdb << "\n" << r.out;
        std::ofstream(file("data.hex")) << r.out;
        Ran d = run(decoder + " --inhex=" + quote(file("data.hex").string()));
        return {d.exit, d.out};
    }
};

TEST_F(HbxsimScsiTest, InquiryAndVitalProductDataOfAPassThroughNvmeDiskDecodeCleanly) {
    if (!onPath("sg_inq") || !onPath("sg_vpd")) GTEST_SKIP() << "sg3_utils not installed (scripts/deps.sh installs it)";
    const auto machine = hbxsim::MachineDescription::builtIn();
    const auto* drive = machine.findDrive("nvme0");
    for (unsigned length : {36u, 96u}) {
        char cdb[32];
        std::snprintf(cdb, sizeof cdb, "12 00 00 00 %02x 00", length);
        Decoded d = decode("nvme0", cdb, length, "sg_inq");
        EXPECT_EQ(d.exit, 0) << d.text;
        EXPECT_EQ(remarks(d.text), "") << d.text;
        EXPECT_NE(d.text.find("PDT=0"), std::string::npos) << d.text;
        EXPECT_NE(d.text.find(drive->model.substr(0, 16)), std::string::npos) << d.text;
    }
    Decoded pages = decode("nvme0", "12 01 00 00 fc 00", 252, "sg_vpd");
    EXPECT_EQ(remarks(pages.text), "") << pages.text;
    for (const char* page : {"unit serial number", "device identification", "block limits",
                             "block device characteristics", "logical block provisioning"}) {
        EXPECT_NE(lower(pages.text).find(page), std::string::npos) << page << " listed\n" << pages.text;
    }
    for (const char* page : {"80", "83", "b0", "b1", "b2"}) {
        Decoded d = decode("nvme0", std::string("12 01 ") + page + " 00 fc 00", 252, "sg_vpd");
        EXPECT_EQ(d.exit, 0) << page << "\n" << d.text;
        EXPECT_EQ(remarks(d.text), "") << page << "\n" << d.text;
    }
}

// A request the stack failed before any SCSI status came back is reported by
// its SRB status, never as GOOD.
TEST_F(HbxsimScsiTest, ARequestTheStackFailedIsReportedByItsSrbStatus) {
    // READ(10) of eight blocks into a buffer of one.
    Ran r = hbxsim("scsi --disk nvme0 --cdb '28 00 00 00 00 00 00 00 08 00' --data-in 512");
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_EQ(r.out.find("GOOD"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("request failed with SRB status INVALID_REQUEST"), std::string::npos) << r.out;
    Ran j = hbxsim("--json scsi --disk nvme0 --cdb '28 00 00 00 00 00 00 00 08 00' --data-in 512");
    auto doc = nlohmann::json::parse(j.out.substr(j.out.find('{'), j.out.rfind('}') - j.out.find('{') + 1));
    EXPECT_TRUE(doc.at("scsiStatus").is_null()) << j.out;
    EXPECT_EQ(doc.at("srbStatus"), "INVALID_REQUEST") << j.out;
}

// A command that sends data shows the bytes it sent; they are on the disk.
TEST_F(HbxsimScsiTest, ADataOutCommandShowsTheBytesItSent) {
    Bytes block(512);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
    writeFile(file("in.bin"), block);
    Ran w = hbxsim("scsi --disk nvme1 --cdb '2a 00 00 00 00 64 00 00 01 00' --data-out " + quote(file("in.bin").string()));
    ASSERT_EQ(w.exit, 0) << w.out;
    EXPECT_NE(w.out.find("data out: 512 bytes sent, 512 taken\n03 0a 11 18"), std::string::npos) << w.out;
    Ran j = hbxsim("--json scsi --disk nvme1 --cdb '2a 00 00 00 00 64 00 00 01 00' --data-out " +
                   quote(file("in.bin").string()));
    ASSERT_EQ(j.exit, 0) << j.out;
    auto doc = nlohmann::json::parse(j.out.substr(j.out.find('{')));
    EXPECT_EQ(doc.at("dataOut").get<std::string>().substr(0, 11), "03 0a 11 18") << j.out;
    Ran r = hbxsim("disk read --disk nvme1 --file " + quote(file("out.bin").string()) + " --offset 51200 --bytes 512");
    ASSERT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(readFile(file("out.bin")), block);
}

TEST_F(HbxsimScsiTest, ReadCapacityGivesTheDrivesGeometry) {
    const auto machine = hbxsim::MachineDescription::builtIn();
    const auto* drive = machine.findDrive("nvme1");
    // READ CAPACITY (10) and (16) as --json gives them, read here byte by byte.
    for (const char* cdb : {"25 00 00 00 00 00 00 00 00 00", "9e 10 00 00 00 00 00 00 00 00 00 00 00 20 00 00"}) {
        const bool sixteen = cdb[0] == '9';
        Ran r = hbxsim(std::string("--json scsi --disk nvme1 --cdb '") + cdb + "' --data-in " + (sixteen ? "32" : "8"));
        ASSERT_EQ(r.exit, 0) << r.out;
        auto doc = nlohmann::json::parse(r.out.substr(r.out.find('{')));
        std::istringstream hex(doc.at("data").get<std::string>());
        Bytes data;
        for (unsigned v; hex >> std::hex >> v;) data.push_back(static_cast<uint8_t>(v));
        ASSERT_EQ(data.size(), sixteen ? 32u : 8u);
        uint64_t last = 0;
        for (int i = 0; i < (sixteen ? 8 : 4); ++i) last = last << 8 | data[i];
        uint32_t size = 0;
        for (int i = sixteen ? 8 : 4; i < (sixteen ? 12 : 8); ++i) size = size << 8 | data[i];
        EXPECT_EQ(last, sixteen ? drive->sectors - 1 : std::min<uint64_t>(drive->sectors - 1, 0xFFFFFFFF)) << cdb;
        EXPECT_EQ(size, drive->sectorSize) << cdb;
    }
    if (!onPath("sg_readcap") || run("sg_readcap --help").out.find("--inhex") == std::string::npos) {
        // Checked above byte by byte; an sg_readcap too old to read hex adds nothing.
        RecordProperty("decoder", "sg_readcap missing or too old to read hex: not checked by it");
        return;
    }
    Decoded d = decode("nvme1", "9e 10 00 00 00 00 00 00 00 00 00 00 00 20 00 00", 32, "sg_readcap --16");
    EXPECT_EQ(d.exit, 0) << d.text;
    EXPECT_EQ(remarks(d.text), "") << d.text;
    EXPECT_NE(d.text.find("Last LBA=" + std::to_string(drive->sectors - 1)), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("Logical block length=" + std::to_string(drive->sectorSize)), std::string::npos) << d.text;
}

TEST_F(HbxsimScsiTest, ARefusedCommandShowsItsSenseAndFails) {
    // READ(10) of one block past the end of a disk larger than READ(10) reaches: LBA 0xFFFFFFFF
    // is inside a 512 GB drive, so ask past the end with READ(16) instead.
    const auto machine = hbxsim::MachineDescription::builtIn();
    const auto* drive = machine.findDrive("nvme0");
    char cdb[80];
    const uint64_t past = drive->sectors;
    std::snprintf(cdb, sizeof cdb, "88 00 %02x %02x %02x %02x %02x %02x %02x %02x 00 00 00 01 00 00",
                  unsigned(past >> 56 & 0xFF), unsigned(past >> 48 & 0xFF), unsigned(past >> 40 & 0xFF),
                  unsigned(past >> 32 & 0xFF), unsigned(past >> 24 & 0xFF), unsigned(past >> 16 & 0xFF),
                  unsigned(past >> 8 & 0xFF), unsigned(past & 0xFF));
    Ran r = hbxsim("--json scsi --disk nvme0 --cdb " + quote(cdb) + " --data-in 512");
    EXPECT_EQ(r.exit, 1) << r.out;
    // The document on standard output; the error line on standard error may come first.
    auto doc = nlohmann::json::parse(r.out.substr(r.out.find('{'), r.out.rfind('}') - r.out.find('{') + 1));
    EXPECT_EQ(doc.at("scsiStatus"), "CHECK CONDITION") << r.out;
    EXPECT_EQ(doc.at("senseKey"), "ILLEGAL REQUEST") << r.out;
    EXPECT_EQ(doc.at("asc"), 0x21) << "logical block address out of range";
    EXPECT_EQ(doc.at("clean"), false);
    if (onPath("sg_decode_sense")) {
        std::ofstream(file("data.hex")) << doc.at("sense").get<std::string>() << "\n";
        // Older releases read hex sense with --file, newer ones with --inhex as well.
        Ran d = run("sg_decode_sense --file=" + quote(file("data.hex").string()));
        EXPECT_EQ(d.exit, 0) << d.out;
        EXPECT_NE(lower(d.out).find("illegal request"), std::string::npos) << d.out;
        EXPECT_NE(lower(d.out).find("logical block address out of range"), std::string::npos) << d.out;
        EXPECT_EQ(remarks(d.out), "") << d.out;
    }
    // REQUEST SENSE answers with sense data as its data, which the decoder reads cleanly.
    Ran sense = hbxsim("--json scsi --disk nvme0 --cdb '03 00 00 00 12 00' --data-in 18");
    ASSERT_EQ(sense.exit, 0) << sense.out;
    auto senseDoc = nlohmann::json::parse(sense.out.substr(sense.out.find('{')));
    EXPECT_EQ(senseDoc.at("bytes"), 18) << sense.out;
    if (onPath("sg_decode_sense")) {
        std::ofstream(file("data.hex")) << senseDoc.at("data").get<std::string>() << "\n";
        Ran d = run("sg_decode_sense --file=" + quote(file("data.hex").string()));
        EXPECT_EQ(d.exit, 0) << d.out;
        EXPECT_NE(lower(d.out).find("fixed format"), std::string::npos) << d.out;
        EXPECT_EQ(remarks(d.out), "") << d.out;
    }
    // More data than one request to the adapter carries is a usage error; nothing is sent.
    Ran big = hbxsim("scsi --disk nvme0 --cdb '28 00 00 00 00 00 00 01 00 00' --data-in 262144");
    EXPECT_EQ(big.exit, 2) << big.out;
    EXPECT_NE(big.out.find("does not fit one request to nvme0 (at most 131072 bytes)"), std::string::npos) << big.out;
    // An operation code no layer knows.
    Ran unknown = hbxsim("scsi --disk nvme0 --cdb 'c7 00 00 00 00 00 00 00 00 00'");
    EXPECT_EQ(unknown.exit, 1) << unknown.out;
    EXPECT_NE(unknown.out.find("ILLEGAL REQUEST"), std::string::npos) << unknown.out;
}

}  // namespace
