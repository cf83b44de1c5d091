// The software-trace sink: a bounded ring of the last messages, read in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nt/wpp.h"
#include "os/MachineFixture.h"
#include "os/trace/TraceSink.h"

namespace {

using hbxos::TraceSink;

constexpr GUID kGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// One message the way the driver sends it: the text and its length, then the end of the list.
void emit(UCHAR level, USHORT number, const std::string& text) {
    WmiTraceMessage(0, level, &kGuid, number, const_cast<char*>(text.c_str()), text.size() + 1, nullptr);
}

std::vector<std::string> texts(const TraceSink& sink) {
    std::vector<std::string> out;
    for (const auto& l : sink.lines()) out.push_back(l.text);
    return out;
}

class TraceSinkTest : public MachineTest {};

TEST_F(TraceSinkTest, KeepsTheLastLinesInOrderWithWhatEachCarried) {
    TraceSink& sink = TraceSink::current();
    EXPECT_EQ(sink.capacity(), TraceSink::kDefaultCapacity);
    sink.setCapacity(4);

    emit(TRACE_LEVEL_ERROR, 7, "one");
    emit(TRACE_LEVEL_VERBOSE, 8, "two");
    EXPECT_EQ(texts(sink), (std::vector<std::string>{"one", "two"})) << "before the ring is full";
    ASSERT_EQ(sink.lines().size(), 2u);
    EXPECT_EQ(sink.lines()[0].level, TRACE_LEVEL_ERROR);
    EXPECT_EQ(sink.lines()[0].messageNumber, 7);
    EXPECT_EQ(sink.lines()[0].messageGuid.Data1, kGuid.Data1);

    for (int i = 3; i <= 10; ++i) emit(TRACE_LEVEL_INFORMATION, static_cast<USHORT>(i), "line " + std::to_string(i));
    EXPECT_EQ(texts(sink), (std::vector<std::string>{"line 7", "line 8", "line 9", "line 10"}))
        << "the oldest go first, the rest read oldest first";
    EXPECT_EQ(sink.written(), 10u);
    EXPECT_EQ(sink.lines()[3].messageNumber, 10);
    EXPECT_TRUE(sink.contains("line 9"));
    EXPECT_FALSE(sink.contains("two")) << "a line written over is gone";

    // Reading between writes sees each write: the ordered copy follows the ring.
    emit(TRACE_LEVEL_INFORMATION, 11, "line 11");
    EXPECT_EQ(texts(sink).back(), "line 11");
    EXPECT_EQ(texts(sink).front(), "line 8");

    sink.clear();
    EXPECT_TRUE(sink.lines().empty());
    EXPECT_EQ(sink.written(), 0u);
    emit(TRACE_LEVEL_INFORMATION, 12, "after clear");
    EXPECT_EQ(texts(sink), (std::vector<std::string>{"after clear"}));
}

TEST_F(TraceSinkTest, TextIsCutAtItsLengthOrItsEndAndAMessageWithoutTextIsKept) {
    TraceSink& sink = TraceSink::current();
    const char text[] = "abcdef";
    WmiTraceMessage(0, TRACE_LEVEL_WARNING, &kGuid, 1, const_cast<char*>(text), size_t{3}, nullptr);
    WmiTraceMessage(0, TRACE_LEVEL_WARNING, &kGuid, 2, const_cast<char*>(text), size_t{100}, nullptr);
    WmiTraceMessage(0, TRACE_LEVEL_WARNING, nullptr, 3, nullptr);
    EXPECT_EQ(texts(sink), (std::vector<std::string>{"abc", "abcdef", ""}));
    EXPECT_EQ(sink.lines()[2].messageNumber, 3);
    EXPECT_EQ(sink.lines()[2].messageGuid.Data1, 0u);
}

// Slots are written over many times by texts longer and shorter than what they held: each
// reads back as written, and the ring never holds more than its bound.
TEST_F(TraceSinkTest, SlotsWrittenOverManyTimesReadBackWhatWasLastWritten) {
    TraceSink& sink = TraceSink::current();
    sink.setCapacity(64);
    std::vector<std::string> expected;
    for (int i = 0; i < 64 * 50 + 17; ++i) {
        std::string text = std::to_string(i) + std::string(static_cast<size_t>((i * 37) % 120), 'a' + i % 26);
        emit(TRACE_LEVEL_VERBOSE, static_cast<USHORT>(i), text);
        expected.push_back(text);
        if (i % 997 == 0) EXPECT_LE(sink.lines().size(), 64u);
    }
    EXPECT_EQ(texts(sink), std::vector<std::string>(expected.end() - 64, expected.end()));
    EXPECT_EQ(sink.lines().front().messageNumber, static_cast<USHORT>(64 * 49 + 17));
}

}  // namespace
