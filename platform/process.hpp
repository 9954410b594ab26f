#pragma once
// Child processes with captured output: no shell, stdin closed, both pipes drained at once.
#include <expected>
#include <string>
#include <vector>

namespace qp::platform {

struct ProcessOutput {
  int exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// Runs `program` (looked up on PATH when it holds no slash) with `args` and waits for it.
// The error is the operating system's text for a failed start.
std::expected<ProcessOutput, std::string> run_process(const std::string& program,
                                                      const std::vector<std::string>& args);

// Starts `program` and does not wait for it; the child is reaped in the background.
std::expected<void, std::string> start_detached(const std::string& program,
                                                const std::vector<std::string>& args);

}  // namespace qp::platform
