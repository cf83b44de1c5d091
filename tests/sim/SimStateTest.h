// A test with a state directory of its own under the system's temporary
// directory, removed before and after the test, for machines built on it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "sim/SimMachine.h"

namespace simtest {

class SimStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = std::filesystem::temp_directory_path() / ("hbxsim-test-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    hbxsim::SimMachine::Options options() const {
        hbxsim::SimMachine::Options o;
        o.stateDir = dir;
        return o;
    }

    static std::string problemsOf(const hbxsim::SimMachine& sim) {
        std::string all;
        for (const auto& p : sim.problems()) all += p + "\n";
        return all;
    }

    std::filesystem::path dir;
};

}  // namespace simtest
