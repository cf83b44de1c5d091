// How the tests of the machine's checks see a breach: the machine stopped,
// and its first violation is of the kind the check reports and its message
// names every text the test expects.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/kernel/Machine.h"

namespace stricttest {

inline void expectStoppedBy(hbxos::Machine& machine, const std::string& kind, const std::vector<std::string>& texts) {
    EXPECT_TRUE(machine.stopped());
    ASSERT_FALSE(machine.violations().empty());
    const hbxos::Violation& v = machine.violations().front();
    EXPECT_EQ(v.kind, kind) << v.message;
    for (const auto& text : texts) EXPECT_NE(v.message.find(text), std::string::npos) << text << "\n  in: " << v.message;
}

}  // namespace stricttest
