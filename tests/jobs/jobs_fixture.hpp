#pragma once
// What the job tests share: a private settings folder, and the two message channels (standard
// output and the log buffer) captured separately.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job_records_folder.hpp"
#include "printing/config.hpp"
#include "printing/log_buffer.hpp"

namespace qp::testing {

// How the log tells the job records folder given up, and chosen again.
inline constexpr const char* kRecordsKeptAlone = "⚠️ Job records kept by this agent alone (";
inline constexpr const char* kRecordsSharedAgain =
    "✅ Job records shared again with this user's other agents on this machine, in ";

// Points an environment variable at a fresh folder of this user (0700) for the guard's lifetime.
class ScopedFolderVariable {
 public:
  ScopedFolderVariable(const char* variable, const char* prefix) : variable_(variable) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    folder_ = mkdtemp(pattern.data());
    if (const char* old = std::getenv(variable)) previous_ = old;
    setenv(variable, folder_.c_str(), 1);
  }
  ~ScopedFolderVariable() {
    if (previous_)
      setenv(variable_, previous_->c_str(), 1);
    else
      unsetenv(variable_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  ScopedFolderVariable(const ScopedFolderVariable&) = delete;
  ScopedFolderVariable& operator=(const ScopedFolderVariable&) = delete;
  const std::filesystem::path& path() const { return folder_; }

 private:
  const char* variable_;
  std::filesystem::path folder_;
  std::optional<std::string> previous_;
};

// A private settings folder (XDG_CONFIG_HOME).
class ScopedConfigHome : ScopedFolderVariable {
 public:
  ScopedConfigHome() : ScopedFolderVariable("XDG_CONFIG_HOME", "qp-jobs") {}
  std::string config_path() const { return get_config_path(); }
  void write(const std::string& text) const { std::ofstream(config_path(), std::ios::binary) << text; }
};

// A private runtime folder (XDG_RUNTIME_DIR), so that what the agent keeps there is the test's own.
class ScopedRuntimeFolder : public ScopedFolderVariable {
 public:
  ScopedRuntimeFolder() : ScopedFolderVariable("XDG_RUNTIME_DIR", "qp-run") {}
};

// How many job records the folder holds (its own bookkeeping files aside).
inline std::size_t job_record_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    n += entry.path().extension() == ".job";
  return n;
}

// Runs `seam` in every pruning of this process, once it has listed the folder, for the guard's
// lifetime; set and cleared while no pruning runs.
class ScopedListedSeam {
 public:
  explicit ScopedListedSeam(std::function<void()> seam) {
    JobRecordsFolder::set_listed_seam(std::move(seam));
  }
  ~ScopedListedSeam() { JobRecordsFolder::set_listed_seam(nullptr); }
  ScopedListedSeam(const ScopedListedSeam&) = delete;
  ScopedListedSeam& operator=(const ScopedListedSeam&) = delete;
};

// Captures standard output and the messages added to the log buffer (without their time stamps).
class Channels {
 public:
  Channels() {
    log_buffer_testing::clear();
    ::testing::internal::CaptureStdout();
  }
  ~Channels() {
    if (!stopped_) stop();
  }
  void stop() {
    stdout_ = ::testing::internal::GetCapturedStdout();
    for (const auto& line : get_latest_logs()) {
      const auto& text = line.get_ref<const std::string&>();
      logs_.push_back(text.substr(text.find("] ") + 2));
    }
    stopped_ = true;
  }
  const std::string& out() const { return stdout_; }
  const std::vector<std::string>& logs() const { return logs_; }
  bool printed(const std::string& line) const { return stdout_.find(line + "\n") != std::string::npos; }
  bool logged(const std::string& line) const {
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }

 private:
  bool stopped_ = false;
  std::string stdout_;
  std::vector<std::string> logs_;
};

}  // namespace qp::testing

namespace qp::testing {

// A 24-bit BMP whose pixel (x, y) is black when `black(x, y)`: a picture any decoder reads.
template <class Pattern>
std::string make_bmp(int width, int height, Pattern black) {
  const int row = (width * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + static_cast<std::uint32_t>(row * height);
  std::string out(size, '\0');
  auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  out[0] = 'B';
  out[1] = 'M';
  put(2, size, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, static_cast<std::uint32_t>(width), 4);
  put(22, static_cast<std::uint32_t>(height), 4);
  put(26, 1, 2);
  put(28, 24, 2);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const char shade = black(x, y) ? '\0' : '\xFF';
      const std::size_t at = 54 + static_cast<std::size_t>((height - 1 - y) * row + x * 3);
      out[at] = out[at + 1] = out[at + 2] = shade;
    }
  return out;
}

}  // namespace qp::testing

namespace qp::testing {

inline std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1])
                                                                        << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace qp::testing
