// Machine descriptions: the built-in default and how a hand-written one is
// read and refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "os/kernel/Machine.h"
#include "sim/MachineDescription.h"
#include "sim/SafeText.h"

using hbxsim::DescriptionError;
using hbxsim::DriveBus;
using hbxsim::MachineDescription;

namespace {

// Gives the refusal's message, or "" when the text is accepted, so callers can test for either
// outcome. An exception of another type is not caught and fails the test that called it.
std::string errorOf(const std::string& text) {
    try {
        MachineDescription::parse(text, "test.toml");
    } catch (const DescriptionError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(MachineDescription, BuiltInIsTheDocumentedDefaultMachine) {
    MachineDescription m = MachineDescription::builtIn();
    EXPECT_EQ(m.origin, "built-in");
    EXPECT_EQ(m.processors, 4u);
    EXPECT_EQ(m.memoryBytes, 256ull << 20);
    EXPECT_EQ(m.ahciPorts, 4u);
    EXPECT_FALSE(m.controllerModel.empty());

    ASSERT_EQ(m.drives.size(), 8u);
    // These arrays run in parallel, one entry per drive, in the order the description keeps: SATA
    // before NVMe, then by slot. Slots count from 0 on each bus, so sata0 and nvme0 both have slot
    // 0.
    const char* names[] = {"sata0", "sata1", "nvme0", "nvme1", "nvme2", "nvme3", "hybrid-slow", "hybrid-fast"};
    DriveBus buses[] = {DriveBus::Sata, DriveBus::Sata, DriveBus::Nvme, DriveBus::Nvme,
                        DriveBus::Nvme, DriveBus::Nvme, DriveBus::Nvme, DriveBus::Nvme};
    unsigned slots[] = {0, 1, 0, 1, 2, 3, 4, 5};
    uint64_t bytes[] = {1'000'000'000'000ull, 1'000'000'000'000ull, 512'000'000'000ull, 512'000'000'000ull,
                        512'000'000'000ull,   512'000'000'000ull,   512'000'000'000ull, 32'000'000'000ull};
    // Empty for a drive that is no part of a hybrid pair. Of the pair, the 512 GB drive is the
    // storage side and the 32 GB one the memory side.
    const char* hybrid[] = {"", "", "", "", "", "", "storage", "memory"};
    for (size_t i = 0; i < 8; ++i) {
        const auto& d = m.drives[i];
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.name, names[i]);
        EXPECT_EQ(d.bus, buses[i]);
        EXPECT_EQ(d.slot, slots[i]);
        EXPECT_EQ(d.sectorSize, 512u);
        EXPECT_EQ(d.capacityBytes(), bytes[i]);
        EXPECT_EQ(d.image, d.name + ".img");
        EXPECT_EQ(d.hybrid, hybrid[i]);
        EXPECT_TRUE(d.writeCache);
        EXPECT_FALSE(d.model.empty());
        EXPECT_FALSE(d.serial.empty());
    }
    // Serial numbers tell drives apart; a RAID member is known by it.
    EXPECT_NE(m.drives[0].serial, m.drives[1].serial);
    // Compares each of the 15 pairs among the six NVMe drives once.
    for (size_t i = 2; i < 8; ++i) {
        for (size_t j = i + 1; j < 8; ++j) EXPECT_NE(m.drives[i].serial, m.drives[j].serial);
    }
}

TEST(MachineDescription, HandWrittenDescriptionWithDefaults) {
    // The two disks leave out different keys on purpose: the first has a port but no name, the
    // second neither, so the defaults for name, port, sector size and image show up separately. A
    // bare number for memory is in bytes.
    MachineDescription m = MachineDescription::parse(R"(
[machine]
name = "lab"
processors = 2
memory = 134217728
seed = 99

[ahci]
ports = 8

[[ahci.disk]]
port = 5
capacity = "8 TiB"
sector-size = 4096
write-cache = false
image = "big.raw"

[[ahci.disk]]
sectors = 2048

[[nvme]]
name = "fast"
sectors = 1000
)", "lab.toml");
    EXPECT_EQ(m.name, "lab");
    EXPECT_EQ(m.processors, 2u);
    EXPECT_EQ(m.memoryBytes, 128ull << 20);
    EXPECT_EQ(m.seed, 99u);
    ASSERT_EQ(m.drives.size(), 3u);

    // Sorted by bus, then by port: the second disk took port 1 by its position.
    EXPECT_EQ(m.drives[0].name, "sata1");
    EXPECT_EQ(m.drives[0].slot, 1u);
    EXPECT_EQ(m.drives[0].sectors, 2048u);
    EXPECT_EQ(m.drives[0].image, "sata1.img");

    // The default name follows the disk's position in the text, not its port: the first disk is
    // sata0 although it sits on port 5. Sorting by port then places it after sata1.
    EXPECT_EQ(m.drives[1].name, "sata0");
    EXPECT_EQ(m.drives[1].slot, 5u);
    EXPECT_EQ(m.drives[1].sectorSize, 4096u);
    // 2^43 bytes in sectors of 2^12 make 2^31 sectors, one more than a signed 32-bit count can
    // hold.
    EXPECT_EQ(m.drives[1].sectors, (8ull << 40) / 4096);
    EXPECT_FALSE(m.drives[1].writeCache);
    EXPECT_EQ(m.drives[1].image, "big.raw");

    EXPECT_EQ(m.drives[2].name, "fast");
    EXPECT_EQ(m.drives[2].bus, DriveBus::Nvme);
    EXPECT_EQ(m.drives[2].image, "fast.img");
    EXPECT_NE(m.findDrive("fast"), nullptr);
    EXPECT_EQ(m.findDrive("slow"), nullptr);
    // An empty optional means that the key was absent, which is not the same as a size of 0.
    EXPECT_FALSE(m.dramCacheBytes) << "the driver's default";
}

TEST(MachineDescription, TheDramCacheKeySizesTheEnginesCacheOrTurnsItOff) {
    // "off" is stored as a size of 0, so a description can turn the cache off as well as leave the
    // choice to the driver. A bare number is in bytes and needs no quotes.
    const std::pair<const char*, uint64_t> cases[] = {
        {"\"4 MiB\"", 4ull << 20}, {"\"off\"", 0}, {"1048576", 1ull << 20}, {"\"16 MiB\"", 16ull << 20}};
    for (const auto& [value, bytes] : cases) {
        SCOPED_TRACE(value);
        const MachineDescription m =
            MachineDescription::parse(std::string("[machine]\ndram-cache = ") + value + "\n", "cache.toml");
        // Tests that a value is present, not that it is nonzero; the "off" row holds 0 and must
        // pass here.
        ASSERT_TRUE(m.dramCacheBytes);
        EXPECT_EQ(*m.dramCacheBytes, bytes);
    }
}

TEST(MachineDescription, EmptyDescriptionIsAMachineWithoutDrives) {
    MachineDescription m = MachineDescription::parse("", "empty.toml");
    EXPECT_EQ(m.processors, 4u);
    // Without an [ahci] table there are no ports, whereas the number of processors has a default
    // of 4.
    EXPECT_EQ(m.ahciPorts, 0u);
    EXPECT_TRUE(m.drives.empty());
}

// Every refusal names the file and says what is wrong.
TEST(MachineDescription, RefusesBadDescriptions) {
    // Several rows sit right at a limit: 65 processors where 64 are allowed, port 2 of a function
    // whose ports are 0 and 1, a model of 41 characters where the identify field holds 40, and
    // 281474976710657 sectors, one more than the 2^48 that 48-bit ATA addressing reaches. Keep a
    // new row valid apart from its one mistake, or another check may refuse it first.
    struct Case {
        const char* what;
        const char* text;
        // A part of the expected message. The syntax row names just the file, which leaves the
        // wording of the parser's complaint open.
        const char* message;
    } cases[] = {
        {"syntax", "[machine\n", "test.toml"},
        {"unknown top-level table", "[machin]\n", "unknown key 'machin'"},
        {"misspelt key", "[[nvme]]\nsector_size = 512\nsectors = 8\n", "unknown key 'sector_size'"},
        {"wrong type", "[machine]\nprocessors = \"four\"\n", "must be an integer"},
        {"no processors", "[machine]\nprocessors = 0\n", "out of range"},
        {"too many processors", "[machine]\nprocessors = 100000\n", "out of range"},
        {"more processors than the scheduler holds", "[machine]\nprocessors = 65\n", "expected 1 to 64"},
        {"less memory than the engine needs", "[machine]\nmemory = \"32 MiB\"\n", "what the RAID engine needs"},
        {"same serial", "[[nvme]]\nserial = \"S1\"\nsectors = 8\n[[nvme]]\nserial = \"S1\"\nsectors = 8\n",
         "drives 'nvme0' and 'nvme1' have the same serial"},
        {"same last 16 of the serial",
         "[[nvme]]\nserial = \"A-0123456789ABCDEF\"\nsectors = 8\n[[nvme]]\nserial = \"B-0123456789ABCDEF\"\nsectors = 8\n",
         "last 16 characters '0123456789ABCDEF'"},
        {"negative seed", "[machine]\nseed = -1\n", "out of range"},
        {"tiny memory", "[machine]\nmemory = \"1 MiB\"\n", "memory is out of range"},
        {"memory not pages", "[machine]\nmemory = 16777217\n", "memory is out of range"},
        {"bad unit", "[[nvme]]\ncapacity = \"10 GX\"\n", "unknown unit"},
        {"size overflow", "[[nvme]]\ncapacity = \"99999999999 PiB\"\n", "too large"},
        {"zero size", "[[nvme]]\ncapacity = \"0 GB\"\n", "zero"},
        {"no capacity", "[[nvme]]\nname = \"x\"\n", "exactly one of 'capacity' and 'sectors'"},
        {"both capacities", "[[nvme]]\ncapacity = \"1 GB\"\nsectors = 8\n", "exactly one of"},
        {"partial sector", "[[nvme]]\ncapacity = 1000\n", "not a whole number of sectors"},
        {"odd sector size", "[[nvme]]\nsectors = 8\nsector-size = 520\n", "512 or 4096"},
        {"hybrid side unknown", "[[nvme]]\nsectors = 8\nhybrid = \"fast\"\n", "\"memory\" or \"storage\""},
        {"hybrid SATA disk", "[ahci]\nports = 1\n[[ahci.disk]]\nsectors = 8\nhybrid = \"memory\"\n", "unknown key 'hybrid'"},
        {"ata lba limit", "[ahci]\nports = 1\n[[ahci.disk]]\nsectors = 281474976710657\n", "out of range"},
        {"port beyond function", "[ahci]\nports = 2\n[[ahci.disk]]\nport = 2\nsectors = 8\n", "out of range"},
        {"too many ports", "[ahci]\nports = 33\n", "out of range"},
        {"no port left", "[ahci]\nports = 1\n[[ahci.disk]]\nsectors = 8\n[[ahci.disk]]\nsectors = 8\n", "no port left"},
        {"shared port", "[ahci]\nports = 2\n[[ahci.disk]]\nport = 1\nsectors = 8\n[[ahci.disk]]\nport = 1\nsectors = 8\n",
         "two disks on AHCI port 1"},
        {"duplicate name", "[[nvme]]\nname = \"a\"\nsectors = 8\n[[nvme]]\nname = \"a\"\nsectors = 8\n",
         "two drives are named 'a'"},
        {"shared image", "[[nvme]]\nimage = \"x.img\"\nsectors = 8\n[[nvme]]\nimage = \"x.img\"\nsectors = 8\n",
         "share image x.img"},
        {"image escapes state", "[[nvme]]\nimage = \"../../etc/passwd\"\nsectors = 8\n", "plain file name"},
        {"image absolute", "[[nvme]]\nimage = \"/tmp/x\"\nsectors = 8\n", "plain file name"},
        {"image hidden", "[[nvme]]\nimage = \".lock\"\nsectors = 8\n", "plain file name"},
        {"image is the firmware variables", "[[nvme]]\nimage = \"firmware-variables.bin\"\nsectors = 8\n",
         "names a file the state directory keeps"},
        {"image is the registry", "[[nvme]]\nimage = \"registry.json\"\nsectors = 8\n",
         "names a file the state directory keeps"},
        {"image is the firmware variables' next copy",
         "[[nvme]]\nimage = \"firmware-variables.bin.tmp\"\nsectors = 8\n", "names a file the state directory keeps"},
        {"image is the registry's next copy", "[[nvme]]\nimage = \"registry.json.tmp\"\nsectors = 8\n",
         "names a file the state directory keeps"},
        {"image is the lock", "[[nvme]]\nimage = \".hbxsim.lock\"\nsectors = 8\n", "plain file name"},
        {"image with a control character", "[[nvme]]\nimage = \"a\\nb.img\"\nsectors = 8\n", "plain file name"},
        {"image with a backslash", "[[nvme]]\nimage = \"a\\\\b.img\"\nsectors = 8\n", "plain file name"},
        {"serials equal once blanks are dropped",
         "[[nvme]]\nserial = \"A B\"\nsectors = 8\n[[nvme]]\nserial = \"AB\"\nsectors = 8\n",
         "drives 'nvme0' and 'nvme1' have the same serial as the driver reads serials"},
        {"two blank serials", "[[nvme]]\nserial = \"   \"\nsectors = 8\n[[nvme]]\nserial = \" \"\nsectors = 8\n",
         "have the same serial"},
        {"serials equal as the driver reads a colon",
         "[[nvme]]\nserial = \"X:1\"\nsectors = 8\n[[nvme]]\nserial = \"X;1\"\nsectors = 8\n",
         "have the same serial"},
        {"bad drive name", "[[nvme]]\nname = \"a b\"\nsectors = 8\n", "letters, digits"},
        {"model too long", "[[nvme]]\nmodel = \"0123456789012345678901234567890123456789X\"\nsectors = 8\n", "too long"},
        {"serial not ascii", "[[nvme]]\nserial = \"caf\u00e9\"\nsectors = 8\n", "printable ASCII"},
        {"nvme not array", "nvme = 3\n", "array of tables"},
        {"dram cache not whole blocks", "[machine]\ndram-cache = \"1032 KiB\"\n", "dram-cache is out of range"},
        {"dram cache too large", "[machine]\ndram-cache = \"32 MiB\"\n", "dram-cache is out of range"},
        {"dram cache too small to work", "[machine]\ndram-cache = \"512 KiB\"\n", "dram-cache is out of range"},
        {"dram cache not a size", "[machine]\ndram-cache = \"on\"\n", "dram-cache"},
        {"power mode not one of the three", "[machine]\npower-mode = \"turbo\"\n", "power-mode must be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message = errorOf(c.text);
        // If the text was wrongly accepted, the message is empty and holds no expected part, so
        // this fails as well.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        // The name handed to parse has to come back in the message, so a user knows which file to
        // correct.
        EXPECT_NE(message.find("test.toml"), std::string::npos) << message;
    }
}

// A document the TOML reader could not survive is refused before it reads
// it: nesting deep enough to overflow its stack (arrays, inline tables,
// dotted keys, table headers), also where a string's closing quotes try to
// hide it, text that is not UTF-8, and a file far larger than any description.
TEST(MachineDescription, RefusesWhatTheReaderCannotSurviveBeforeReadingIt) {
    auto repeat = [](const std::string& part, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += part;
        return s;
    };
    // Far beyond the accepted depth, so the check has to stop these texts before the recursive
    // reader sees them.
    const size_t deep = 10000;
    // The text is a std::string because the rows are assembled at run time. In the row with extra
    // quotes, TOML lets a multi-line string end in a quote of its own before the closing three. A
    // scan that took the fourth quote for the start of a new string would count the brackets after
    // it as text and miss the nesting.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"arrays", "a = " + repeat("[", deep) + repeat("]", deep) + "\n"},
        {"inline tables", "a = " + repeat("{b=", deep) + "1" + repeat("}", deep) + "\n"},
        {"dotted key", "a" + repeat(".a", 100000) + " = 1\n"},
        {"table header", "[a" + repeat(".a", 100000) + "]\n"},
        {"array of tables", "[[a" + repeat(".a", 100000) + "]]\n"},
        {"keys inside inline tables", "a = {" + repeat("b.b.b = {", 3000) + repeat("}", 3000) + "}\n"},
        {"after a string ending in extra quotes",
         "a = \"\"\"x\"\"\"\"\nb = " + repeat("[", deep) + repeat("]", deep) + "\n"},
        {"after a literal string", "a = 'x'\nb = " + repeat("[", deep) + repeat("]", deep) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = errorOf(c.text);
        // The rows are up to about 200,000 characters long, so a failure prints just the start of
        // the message.
        EXPECT_NE(message.find("levels deep"), std::string::npos) << message.substr(0, 200);
        EXPECT_NE(message.find("test.toml"), std::string::npos);
    }

    // Brackets in strings and comments are text, and the deepest a real
    // description goes is well inside the bound.
    EXPECT_NO_THROW(MachineDescription::parse("[machine]\nname = \"" + repeat("[{", 30) + "\" # " + repeat("[", 100) +
                                                  "\ncpu-brand = '''" + repeat("{", 40) + "'''\n",
                                              "test.toml"));
    // The built-in description's own text has to pass the same checks as a file from a user.
    EXPECT_NO_THROW(MachineDescription::parse(MachineDescription::builtInText(), "test.toml"));
    // 33 levels are refused and 20 are not, so the bound lies between them.
    EXPECT_NE(errorOf("a = " + repeat("[", 33) + repeat("]", 33) + "\n").find("levels deep"), std::string::npos);
    // The text may still be refused, as 'a' is no known key. That is why this looks for the
    // absence of the depth message and not for an empty one.
    EXPECT_EQ(errorOf("a = " + repeat("[", 20) + repeat("]", 20) + "\n").find("levels deep"), std::string::npos);

    // TOML is UTF-8; the reader runs past the end of a string that is not.
    for (const std::string& bad : {std::string("'\xa7'"), std::string("name = \"\xc3\""), std::string("# \xed\xa0\x80\n"),
                                   std::string("a = 1\n# \xc0\xaf\n")}) {
        // The four texts break UTF-8 in different ways: a continuation byte with no lead, a lead
        // byte with no continuation, an encoded surrogate and an overlong form. The last two stand
        // in comments, so comments are checked too.
        const std::string message = errorOf(bad);
        EXPECT_NE(message.find("is not UTF-8 text"), std::string::npos) << message;
    }
    // Lines are counted from 1, and the bad byte comes after the first line feed.
    EXPECT_NE(errorOf("a = 1\n# \xff\n").find("line 2"), std::string::npos);
    // Valid sequences of two and four bytes must be accepted and reach the name unchanged.
    EXPECT_EQ(MachineDescription::parse("[machine]\nname = \"caf\xc3\xa9 \xf0\x9f\x96\xa5\"\n", "test.toml").name,
              "caf\xc3\xa9 \xf0\x9f\x96\xa5");

    // A single comment of a little over 2 MiB: valid TOML and valid UTF-8, so its size is the one
    // reason to refuse it.
    const std::string huge = "# " + std::string(2u << 20, 'x') + "\n";
    EXPECT_NE(errorOf(huge).find("larger than a machine description can be"), std::string::npos);
    try {
        // /dev/zero never reaches an end, so load has to stop at its limit while reading; waiting
        // for the end of the file would hang the test.
        MachineDescription::load("/dev/zero");
        ADD_FAILURE() << "an endless file was read as a description";
    } catch (const DescriptionError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than a machine description can be"), std::string::npos)
            << e.what();
    }
}

// The serial that tells drives apart is the driver's own reading of the
// drive's identify field: blanks and other unprintable bytes dropped, the last
// 16 characters kept, a colon read as a semicolon.
TEST(MachineDescription, IdentifyingSerialIsTheDriversReading) {
    // Exactly 16 characters, so nothing is cut.
    EXPECT_EQ(hbxsim::identifyingSerial("HBXN512G00000001"), "HBXN512G00000001");
    EXPECT_EQ(hbxsim::identifyingSerial("A B"), "AB");
    EXPECT_EQ(hbxsim::identifyingSerial("  "), "");
    // 20 characters, of which the first four, "PREF", are cut off.
    EXPECT_EQ(hbxsim::identifyingSerial("PREFIX-RAIDTEST-2222"), "IX-RAIDTEST-2222");
    // Shows that blanks are dropped before the cut: the text has 19 characters but only 10
    // letters, so every letter stays. Cutting to 16 first would lose A and B.
    EXPECT_EQ(hbxsim::identifyingSerial("A B C D E F G H I J"), "ABCDEFGHIJ");
    EXPECT_EQ(hbxsim::identifyingSerial("X:1"), "X;1");
}

// The description's limits are the platform's: the most processors it
// accepts is what the scheduler builds, and the least memory runs the engine.
TEST(MachineDescription, LimitsAreThoseOfThePlatform) {
    {
        hbxos::MachineConfig config;
        config.processors = hbxsim::kSchedulerProcessorLimit;
        EXPECT_NO_THROW(hbxos::Machine machine(config));
    }
    {
        hbxos::MachineConfig config;
        // One above the limit must fail in the scheduler itself. Otherwise the description would
        // refuse machines that the platform can run.
        config.processors = hbxsim::kSchedulerProcessorLimit + 1;
        EXPECT_THROW(hbxos::Machine machine(config), std::exception);
    }
    const uint64_t least = hbxsim::minimumMemoryBytes();
    // A whole number of MiB, so the shift by 20 used for the README text below loses nothing.
    EXPECT_EQ(least % (1u << 20), 0u);
    EXPECT_GT(least, 32ull << 20);  // 32 MiB does not hold the engine's block
    EXPECT_NO_THROW(MachineDescription::parse("[machine]\nmemory = " + std::to_string(least) + "\n", "t.toml"));
    // Exactly one 4 KiB page less. The size is still made of whole pages, so it is the minimum
    // that refuses it and not the rule about pages.
    EXPECT_EQ(errorOf("[machine]\nmemory = " + std::to_string(least - 4096) + "\n").empty(), false);
    // The README gives the same least memory as the refusal.
    std::ifstream readme(HBX_SOURCE_DIR "/README.md");
    // If the README cannot be opened the text is empty and the search below fails, so a missing
    // file does not go unnoticed.
    const std::string text((std::istreambuf_iterator<char>(readme)), {});
    EXPECT_NE(text.find("the memory the RAID engine needs (" + std::to_string(least >> 20) + " MiB"), std::string::npos);

    // The bus driver gives 14 storage functions a path (2 to 15): a machine with more is refused
    // with the drives that would not be exposed, the NVMe drives' root ports taking paths
    // before the AHCI function.
    auto machine = [](unsigned nvme, bool ahci) {
        // The AHCI table comes first in the text, yet in the last case below it is the AHCI
        // function that loses its path: the order of the tables does not decide who gets one.
        std::string text = ahci ? "[ahci]\nports = 2\n[[ahci.disk]]\nname = \"s0\"\nsectors = 8\n" : "";
        for (unsigned i = 0; i < nvme; ++i) text += "[[nvme]]\nname = \"n" + std::to_string(i) + "\"\nsectors = 8\n";
        return text;
    };
    // The AHCI function takes one path, so 13 NVMe drives and AHCI just fit, as do 14 NVMe drives
    // alone. With 16 drives, n0 to n13 take the paths and n14 and n15 are left over.
    struct Case {
        unsigned nvme;
        bool ahci;
        const char* lost;  // "" when the machine is taken
    } cases[] = {
        {14, false, ""},
        {13, true, ""},
        {16, false, ": n14, n15 would not be exposed"},
        {14, true, ": the AHCI function (s0) would not be exposed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nvme) + (c.ahci ? " NVMe drives and AHCI" : " NVMe drives"));
        const std::string message = errorOf(machine(c.nvme, c.ahci));
        // An empty lost stands for a machine that fits, which must parse without any error.
        if (*c.lost == 0) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find("gives 14 of them a bus path" + std::string(c.lost)), std::string::npos) << message;
        }
    }
}

TEST(MachineDescription, Sizes) {
    // The text is parsed to bytes, and shown is what formatSize makes of those bytes, so it need
    // not repeat the text: "1000 B" comes back as "1 KB".
    struct Case {
        const char* text;
        uint64_t bytes;
        const char* shown;
    } cases[] = {
        {"4096", 4096, "4 KiB"},
        {"480 GB", 480'000'000'000ull, "480 GB"},
        {"1TB", 1'000'000'000'000ull, "1 TB"},
        {" 256 MiB ", 256ull << 20, "256 MiB"},
        {"3 TiB", 3ull << 40, "3 TiB"},
        {"1000 B", 1000, "1 KB"},
        {"1536", 1536, "1536 bytes"},
        {"10240", 10240, "10 KiB"},
        {"512", 512, "512 bytes"},
        {"1000204886016", 1000204886016ull, "1.0 TB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hbxsim::parseSize(c.text), c.bytes);
        // A whole number is shown in the unit that keeps it short: 480 GB is also exactly
        // 468,750,000 KiB but appears in GB. A decimal point marks a rounded size, so
        // 1,000,204,886,016 bytes are "1.0 TB" while exactly 10^12 bytes are "1 TB".
        EXPECT_EQ(hbxsim::formatSize(c.bytes), c.shown);
    }
    EXPECT_EQ(hbxsim::formatSize(2'000'398'934'016ull), "2.0 TB");
    // One byte more than 15 KiB is whole in neither system, so 15,361 bytes are rounded to 15.4
    // KB.
    EXPECT_EQ(hbxsim::formatSize(15360 + 1), "15.4 KB");
    EXPECT_THROW(hbxsim::parseSize("GB"), DescriptionError);
    EXPECT_THROW(hbxsim::parseSize("-1 GB"), DescriptionError);
    // This is 2^64, one more than a uint64_t holds; it must be refused and not wrap around to 0.
    EXPECT_THROW(hbxsim::parseSize("18446744073709551616"), DescriptionError);
}

// Names read from disks reach the terminal and JSON documents: control
// characters and bytes that are not UTF-8 are written out, never passed on.
TEST(SafeText, ControlCharactersAndOtherBytesAreWrittenOut) {
    // The NUL is appended as a string of its own because construction from a literal stops at the
    // first NUL. ESC [31m is a terminal's colour sequence, the kind of text that must not take
    // effect.
    const std::string hostile = std::string("Vol\x1b[31m\xff\xfe\n\x7f") + std::string(1, '\0') + "end";
    const std::string shown = hbxsim::safeText(hostile);
    // Each such byte becomes \x and two uppercase hex digits, while the printable "[31m" after the
    // escape stays. The NUL does not end the text: "end" still follows it.
    EXPECT_EQ(shown, "Vol\\x1B[31m\\xFF\\xFE\\x0A\\x7F\\x00end");
    // Read as unsigned char, since a byte such as 0xFF would be negative where plain char is
    // signed. The cast to int prints the value as a number.
    for (unsigned char c : shown) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
    // With true as second argument line feeds are kept, for text that is meant to span lines; by
    // default they are written out, as above.
    EXPECT_EQ(hbxsim::safeText("two\nlines", true), "two\nlines");
    nlohmann::ordered_json j = {{"name", std::string("\xff\xfe bad")}};
    std::string text;
    // nlohmann's dump throws on invalid UTF-8 by default, so one odd name could otherwise cost the
    // whole document.
    EXPECT_NO_THROW(text = hbxsim::jsonText(j));
    // The readable rest of the name has to survive whatever becomes of the two bad bytes.
    EXPECT_NE(text.find("bad"), std::string::npos);
}
