// Running sg3_utils' (and sdparm's) decoders over a SCSI reply: the reply goes
// to a temporary hex file the decoder reads, and what it prints is searched
// for remarks about the data's shape. Shared by every test that hands our
// replies to decoders written by other people from the same standards.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace sgdecode {

using Bytes = std::vector<unsigned char>;

struct Decoded {
    int exit = -1;
    std::string text;
};

inline std::string hexOf(const Bytes& data) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", data[i]);
        s += b;
        s += (i % 16 == 15) ? '\n' : ' ';
    }
    return s + "\n";
}

// The command's standard output and error, and its exit status.
inline Decoded run(const std::string& command) {
    Decoded d;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return d;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) d.text.append(buf, n);
    const int status = pclose(p);
    d.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return d;
}

inline bool onPath(const std::string& tool) { return run("command -v " + tool).exit == 0; }

// Whether the installed version of the tool reads hex from a file through `option`
// (older sg3_utils releases lack --inhex on some of their tools).
inline bool readsHex(const std::string& tool, const std::string& option = "--inhex") {
    if (!onPath(tool)) return false;
    const std::string help = run(tool + " -hh").text + run(tool + " --help").text;
    return help.find(option) != std::string::npos;
}

// `fileOption` ends in '=': the file name follows it directly.
inline Decoded decode(const std::string& tool, const std::string& options, const std::string& fileOption,
                      const Bytes& data) {
    char path[] = "/tmp/hbx-scsi-decode-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    const std::string hex = hexOf(data);
    const ssize_t written = write(fd, hex.data(), hex.size());
    close(fd);
    Decoded d;
    if (written == ssize_t(hex.size())) d = run(tool + " " + options + " " + fileOption + path);
    unlink(path);
    return d;
}

inline std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The decoder's remarks about malformed data: its << >> notes, truncation, lengths it
// calls bad, invalid, too short or too long. Field annotations such as "[invalid]" on a
// value that is merely not reported are not remarks about the data's shape.
inline std::string remarks(const std::string& text) {
    std::string found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = lower(text.substr(start, end - start));
        const bool lengthComplaint =
            line.find("length") != std::string::npos &&
            (line.find("bad") != std::string::npos || line.find("invalid") != std::string::npos ||
             line.find("too short") != std::string::npos || line.find("too long") != std::string::npos ||
             line.find("exceeds") != std::string::npos);
        if (line.find("<<") != std::string::npos || line.find(">>") != std::string::npos ||
            line.find("truncat") != std::string::npos || line.find("too short") != std::string::npos ||
            line.find("warning") != std::string::npos || line.find("unexpected") != std::string::npos ||
            lengthComplaint)
            found += text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return found;
}

inline void expectClean(const Decoded& d, const std::string& what, const Bytes& data) {
    EXPECT_EQ(d.exit, 0) << what << "\n" << d.text << "from\n" << hexOf(data);
    EXPECT_EQ(remarks(d.text), "") << what << "\n" << d.text << "from\n" << hexOf(data);
}

inline void expectSays(const Decoded& d, const std::vector<std::string>& fields, const std::string& what) {
    for (const std::string& field : fields)
        EXPECT_NE(d.text.find(field), std::string::npos) << what << ": no \"" << field << "\" in\n" << d.text;
}

}  // namespace sgdecode
