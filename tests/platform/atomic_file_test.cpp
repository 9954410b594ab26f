/*
 * Tests the atomic file writer against a real temporary folder. write_file_atomically replaces
 * whatever is at a path in one step, and AtomicFile splits that into create, write and commit;
 * dropping the object before commit keeps the old file. Every test runs twice, with unnamed files
 * switched on and off, through a global testing switch that SetUp sets and TearDown turns back on.
 * The checks read folder listings as well as contents, so a leftover temporary file or a followed
 * link fails them.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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

// Owner read and write, which stat shows as 0600 after a write.
constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;

// Sorted, so a listing compares with a fixed list whatever order the directory yields.
Names entries(const fs::path& folder) {
  Names names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test runs with unnamed files and again as on a file system without them.
class AtomicFileTest : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is global, so it is set before the test writes anything. mkdtemp fills the XXXXXX
  // in the local buffer, and root_ takes its own copy of the result.
  void SetUp() override {
    atomic_file_testing::set_unnamed_files(GetParam());
    char pattern[] = "/tmp/qp-atomic-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  // Leaves unnamed files on for whatever runs next, whichever parameter this run had.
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
    // The link itself is replaced, not followed. The target becomes a regular file, the linked
    // file keeps its text (checked after the loop), and the dangling link's destination is never
    // created.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "{\"domainUrl\": \"https://pos.example\"}");
    // Only config.json may remain; a temporary name left beside it fails here.
    EXPECT_EQ(entries(folder), Names{"config.json"});
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // Masking with 0777 drops the file-type bits and keeps the permission bits kPrivate asked for.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));

  // The mode is the caller's, not the umask's.
  const fs::path shared = root_ / "entry.desktop";
  // kPrivate plus group and others read is 0644 in octal.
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
    // While the writer is open, the target still holds the old bytes.
    EXPECT_EQ(read_file(target), "old installer");
    // Only unnamed files are sure to stay out of the folder. With named temporary files a
    // dot-prefixed name may be listed here, so that mode is checked only after the drop.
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
  // The reported path is the failing step's own. For a missing folder that is the folder, not the
  // file inside it.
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
    // Neither failure may leave a temporary file or touch the folder's contents.
    EXPECT_EQ(entries(root_), Names{"taken"});
    EXPECT_EQ(entries(root_ / "taken"), Names{"inside"});
  }
}

TEST_P(AtomicFileTest, TheNextWriteRemovesOnlyItsOwnStaleTemporaryFiles) {
  const fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "keep.txt") << "keep me";
  const fs::path folder = root_ / "Downloads";
  fs::create_directory(folder);
  // A live writer's temporary file, locked as the writer holds it.
  std::ofstream(folder / ".quorlemint-Live42") << "being written";
  // A second descriptor takes an exclusive flock that stays held until close at the end of the
  // test. Cleanup therefore meets this 6-character name locked.
  const int live = ::open((folder / ".quorlemint-Live42").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  struct Case {
    std::string name;
    std::string kind;  // "file", "folder", "link", "pipe", "other user's", or "live" (made above)
    bool removed;
  };
  // The prefix is 12 characters. Removal is expected only for an unlocked regular file whose
  // suffix is 6 or 10 letters and digits. The test keeps a 7-character suffix, a dash, an
  // extension, a capital, a missing dot, an empty suffix, a folder, a link and a pipe.
  std::vector<Case> cases = {
      {".quorlemint-Ab12Cd", "file", true},      {".quorlemint-Ab12Cd34Ef", "file", true},
      {".quorlemint-Live42", "live", false},     {".quorlemint-notes", "file", false},
      {".quorlemint-Ab12Cd3", "file", false},    {".quorlemint-Ab-2Cd", "file", false},
      {".quorlemint-Ab12Cd.txt", "file", false}, {".Quorlemint-Ab12Cd", "file", false},
      {"quorlemint-Ab12Cd", "file", false},      {".quorlemint-", "file", false},
      {".quorlemint-Dir123", "folder", false},   {".quorlemint-Lnk123", "link", false},
      {".quorlemint-Fifo12", "pipe", false},     {"setup.exe", "file", false},
  };
  // Only root can give a file to someone else.
  if (::geteuid() == 0) cases.push_back({".quorlemint-Other1", "other user's", false});
  for (const auto& c : cases) {
    const fs::path path = folder / c.name;
    if (c.kind == "file" || c.kind == "other user's") std::ofstream(path) << "stale " << c.name;
    if (c.kind == "other user's") {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    if (c.kind == "folder") fs::create_directory(path);
    // The link points outside the folder, and keep.txt is checked afterwards to show cleanup never
    // removed through it.
    if (c.kind == "link") fs::create_symlink(outside / "keep.txt", path);
    if (c.kind == "pipe") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
  }
  // A writer that is still under way in the same folder keeps its file.
  auto under_way = AtomicFile::create(folder / "other.json");
  ASSERT_TRUE(under_way) << under_way.error().message();
  ASSERT_TRUE(under_way->write("{\"other\": true}"));
  // Taken after under_way has written, so a named temporary file of its own is in this listing.
  const Names before_write = entries(folder);

  ASSERT_TRUE(write_file_atomically(folder / "config.json", "{}", kPrivate));
  Names expected = {"config.json"};
  for (const auto& c : cases)
    if (!c.removed) expected.push_back(c.name);
  // 18 characters is the 12-character prefix plus a 6-character suffix. Any such name not made by
  // the cases belongs to under_way. With unnamed files there is none, so the same expectation fits
  // both modes.
  for (const auto& name : before_write)
    if (name.starts_with(".quorlemint-") && name.size() == 18 &&
        std::none_of(cases.begin(), cases.end(), [&](const Case& c) { return c.name == name; }))
      expected.push_back(name);  // the writer under way
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(folder), expected);
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep me");
  EXPECT_EQ(read_file(folder / ".quorlemint-Live42"), "being written");

  // The commit succeeds only if under_way's temporary data outlived the other write's cleanup.
  ASSERT_TRUE(under_way->commit(kPrivate));
  EXPECT_EQ(read_file(folder / "other.json"), "{\"other\": true}");
  ::close(live);
}

INSTANTIATE_TEST_SUITE_P(Files, AtomicFileTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "NamedTemporary"; });

}  // namespace
}  // namespace qp::platform
