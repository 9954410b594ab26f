#pragma once
// Standard output sent to a file for the life of the capture; readable while it runs, so a test can
// wait for lines that a task prints later. A failing test gets the captured text back on its output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qp::testing {

class StdoutCapture {
 public:
  StdoutCapture() {
    std::cout.flush();
    std::fflush(stdout);
    char name[] = "/tmp/qp-stdout-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() {
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    // Failure messages printed while capturing landed in the file: show them.
    if (::testing::Test::HasFailure()) std::cout << text() << std::flush;
    ::unlink(path_.c_str());
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits until at least `count` lines were printed.
  std::vector<std::string> wait_for_lines(
      std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (lines().size() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return lines();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace qp::testing
