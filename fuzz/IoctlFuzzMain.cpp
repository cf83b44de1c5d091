// The I/O-control fuzz target without libFuzzer: the gcc sanitizer build
// links the whole stack, which clang's fuzzer build does not take cheaply, so
// this program feeds the target itself.
//   ioctl_fuzz [-runs=N] [-seed=S] [-last=FILE] [-progress=K]
//                                                    N generated inputs from seed S
//   ioctl_fuzz FILE...                               each file once (a corpus, a crash)
// Generated inputs come from SplitMix64: a seed and run count give the same
// inputs on every machine. -last writes each input to FILE before it runs, so
// the one a crash stopped at is on disk; since inputs may change the machine's
// configuration, the whole run (same seed, same count) replays a finding that
// the last input alone does not.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/IoctlFuzz.h"

namespace {

uint64_t splitMix64(void* state) {
    auto& s = *static_cast<uint64_t*>(state);
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool option(const char* arg, const char* name, std::string* value) {
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    *value = arg + n + 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t runs = 1000, seed = 1, progress = 0;
    std::string last, value;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (option(argv[i], "-runs", &value)) {
            runs = std::strtoull(value.c_str(), nullptr, 0);
        } else if (option(argv[i], "-seed", &value)) {
            seed = std::strtoull(value.c_str(), nullptr, 0);
        } else if (option(argv[i], "-progress", &value)) {
            progress = std::strtoull(value.c_str(), nullptr, 0);
        } else if (option(argv[i], "-last", &value)) {
            last = value;
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "ioctl_fuzz: unknown option %s\n", argv[i]);
            return 2;
        } else {
            files.emplace_back(argv[i]);
        }
    }

    if (!files.empty()) {
        for (const std::string& name : files) {
            std::ifstream f(name, std::ios::binary);
            if (!f) {
                std::fprintf(stderr, "ioctl_fuzz: cannot read %s\n", name.c_str());
                return 2;
            }
            const std::vector<uint8_t> input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
        std::printf("Done %zu inputs\n", files.size());
        return ioctlfuzz::finish() ? 0 : 1;
    }

    uint64_t state = seed;
    for (uint64_t run = 0; run < runs; ++run) {
        const std::vector<uint8_t> input = ioctlfuzz::generateInput(&splitMix64, &state);
        if (!last.empty()) {
            std::ofstream(last, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        if (progress != 0 && (run + 1) % progress == 0) {
            std::fprintf(stderr, "#%llu\n", static_cast<unsigned long long>(run + 1));
        }
    }
    std::printf("Done %llu runs (seed %llu)\n", static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(seed));
    return ioctlfuzz::finish() ? 0 : 1;
}
