#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/read_file.hpp"

namespace qp::platform {
namespace {

namespace fs = std::filesystem;
using qp::testing::read_file;
using Names = std::vector<std::string>;

constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;

Names entries(const fs::path& folder) {
  Names names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test runs with unnamed files and again as on a file system without them.
class AtomicFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    atomic_file_testing::set_unnamed_files(GetParam());
    char pattern[] = "/tmp/qp-atomic-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    atomic_file_testing::set_unnamed_files(true);
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_P(AtomicFileTest, ReplacesWhateverIsAtTheTarget) {
  const fs::path outside = root_ / "outside.txt";
  std::ofstream(outside) << "keep me";
  struct Case {
    std::string name;
    std::string before;  // "file", "link", "dangling link" or "" for nothing
  };
  const std::vector<Case> cases = {{"a new file", ""},
                                   {"an existing file", "file"},
                                   {"a link to another file", "link"},
                                   {"a dangling link", "dangling link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / "folder";
    fs::remove_all(folder);
    fs::create_directory(folder);
    const fs::path target = folder / "config.json";
    if (c.before == "file") std::ofstream(target) << "{\"old\": true}";
    if (c.before == "link") fs::create_symlink(outside, target);
    if (c.before == "dangling link") fs::create_symlink(root_ / "nowhere", target);

    auto written = write_file_atomically(target, "{\"domainUrl\": \"https://pos.example\"}", kPrivate);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "{\"domainUrl\": \"https://pos.example\"}");
    EXPECT_EQ(entries(folder), Names{"config.json"});
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));

  // The mode is the caller's, not the umask's.
  const fs::path shared = root_ / "entry.desktop";
  ASSERT_TRUE(write_file_atomically(shared, "[Desktop Entry]\n",
                                    kPrivate | fs::perms::group_read | fs::perms::others_read));
  struct stat info;
  ASSERT_EQ(::stat(shared.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_P(AtomicFileTest, NothingAppearsUntilTheFileIsComplete) {
  const fs::path target = root_ / "setup.exe";
  std::ofstream(target) << "old installer";
  {
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write(std::string(100000, 'M')));
    EXPECT_EQ(read_file(target), "old installer");
    if (GetParam()) {
      EXPECT_EQ(entries(root_), Names{"setup.exe"}) << "an unnamed file is in no folder";
    }
    // Dropped without a commit, as when the body breaks off.
  }
  EXPECT_EQ(entries(root_), Names{"setup.exe"});
  EXPECT_EQ(read_file(target), "old installer");

  auto file = AtomicFile::create(target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("MZ new"));
  ASSERT_TRUE(file->commit(kPrivate));
  EXPECT_EQ(read_file(target), "MZ new");
  EXPECT_EQ(entries(root_), Names{"setup.exe"});
}

TEST_P(AtomicFileTest, FailuresNameTheStepsPathAndLeaveNothing) {
  fs::create_directory(root_ / "taken");
  std::ofstream(root_ / "taken" / "inside") << "x";
  struct Case {
    std::string name;
    fs::path target;
    int code;
    fs::path path;
  };
  const std::vector<Case> cases = {
      {"a folder that is missing", root_ / "gone" / "config.json", ENOENT, root_ / "gone"},
      {"a folder in the file's place", root_ / "taken", EISDIR, root_ / "taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = write_file_atomically(c.target, "{}", kPrivate);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, c.code);
    EXPECT_EQ(written.error().path, c.path);
    EXPECT_EQ(written.error().message(), std::system_category().message(c.code));
    EXPECT_EQ(entries(root_), Names{"taken"});
    EXPECT_EQ(entries(root_ / "taken"), Names{"inside"});
  }
}

INSTANTIATE_TEST_SUITE_P(Files, AtomicFileTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "NamedTemporary"; });

}  // namespace
}  // namespace qp::platform
