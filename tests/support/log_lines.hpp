#pragma once
// The messages in the log buffer, without their time stamps.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "printing/log_buffer.hpp"

namespace qp::testing {

inline std::vector<std::string> logged_messages() {
  std::vector<std::string> out;
  for (const auto& line : get_latest_logs()) {
    auto text = line.get<std::string>();
    out.push_back(text.substr(text.find("] ") + 2));
  }
  return out;
}

// The text with every task number read as N: numbers depend on how many tasks ran before.
inline std::string with_task_numbers_hidden(const std::string& text) {
  return std::regex_replace(text, std::regex("task [0-9]+ "), "task N ");
}

// A test that starts and ends with an empty log buffer.
class LogClearingTest : public ::testing::Test {
 protected:
  void SetUp() override { log_buffer_testing::clear(); }
  void TearDown() override { log_buffer_testing::clear(); }
};

}  // namespace qp::testing
