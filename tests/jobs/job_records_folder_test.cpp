// The job records folder, and its pruning while other holders change records under it: folder objects
// of their own stand for the agent's other processes (each its own open files, so its own locks).
#include "jobs/job_records_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jobs/job_ledger.hpp"
#include "jobs_fixture.hpp"
#include "support/read_file.hpp"

namespace qp {
namespace {

namespace fs = std::filesystem;

JobKey job(int id) { return {"http://back-end", "key", std::to_string(id)}; }

JobRecord waiting_record(int id) {
  return {std::string(64, 'w') + std::to_string(id), PrintedJob{"Kitchen Printer", "then"}, 0, {}};
}

JobRecord acknowledged_record(int id) {
  return {std::string(64, 'a') + std::to_string(id), std::nullopt, 1, "boot"};
}

class RecordsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* folder : {&writer, &other, &pruner}) {
      auto opened = JobRecordsFolder::open(path);
      ASSERT_TRUE(opened) << opened.error();
      *folder = std::move(*opened);
    }
  }
  void write(JobRecordsFolder& folder, int id, const JobRecord& record) {
    auto locked = folder.lock(job(id));
    ASSERT_TRUE(locked && *locked);
    ASSERT_TRUE(folder.write(**locked, record));
    folder.unlock(std::move(**locked), true);
  }
  std::size_t records_of_kind(bool waiting) const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(path)) {
      if (entry.path().extension() != ".job") continue;
      if (auto record = parse_job_record(testing::read_file(entry.path())))
        n += record->unacknowledged.has_value() == waiting;
    }
    return n;
  }

  testing::ScopedRuntimeFolder runtime;
  fs::path path = runtime.path() / "quorlemint-printer" / "jobs";
  std::unique_ptr<JobRecordsFolder> writer, other, pruner;
};

// A record that changes kind between the pruning's listing and its locks: it is counted as what it
// is under the lock, never as what the listing read, so no record within its bound goes.
TEST_F(RecordsFolder, RecordChangedSinceTheListingIsNeverCountedAsTheKindItWas) {
  struct Case {
    std::string name;
    bool bounded_kind_waiting;  // the kind of the thousand records that must all stay
    bool held_while_listed;     // the changing record is in flight when the folder is listed
  };
  const std::vector<Case> cases = {
      {"waiting record in flight, answered meanwhile", true, true},
      {"waiting record let go, answered meanwhile", true, false},
      {"acknowledged record among the youngest, printed again meanwhile", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer->remove_all();
    const auto bounded = [&](int id) {
      return c.bounded_kind_waiting ? waiting_record(id) : acknowledged_record(id);
    };
    const auto changed = [&](int id) {
      return c.bounded_kind_waiting ? acknowledged_record(id) : waiting_record(id);
    };
    for (int id = 1; id <= static_cast<int>(REMEMBERED_JOBS_LIMIT); ++id) write(*writer, id, bounded(id));

    // The other process's job, written as the bounded kind; its change comes after the listing.
    const int x = 5000;
    auto held = other->lock(job(x));
    ASSERT_TRUE(held && *held);
    ASSERT_TRUE(other->write(**held, bounded(x)));
    std::optional<platform::LockedFile> in_flight = std::move(**held);
    if (!c.held_while_listed) other->unlock(std::move(*std::exchange(in_flight, std::nullopt)), true);
    testing::ScopedListedSeam seam([&] {
      if (!in_flight) {
        auto again = other->lock(job(x));
        ASSERT_TRUE(again && *again);
        in_flight = std::move(**again);
      }
      ASSERT_TRUE(other->write(*in_flight, changed(x)));
      other->unlock(std::move(*std::exchange(in_flight, std::nullopt)), true);
    });
    pruner->prune({});

    EXPECT_EQ(records_of_kind(c.bounded_kind_waiting), REMEMBERED_JOBS_LIMIT)
        << "records within their bound removed";
    EXPECT_EQ(records_of_kind(!c.bounded_kind_waiting), 1u);
  }
}

// Another agent pruning at the same moment looks at each file under a shared lock: this pruning
// still counts every record it looks at then, and brings the folder to its bound.
TEST_F(RecordsFolder, AnotherPruningsLookAtARecordNeverHidesIt) {
  const int over = static_cast<int>(REMEMBERED_JOBS_LIMIT + REMEMBERED_JOBS_LIMIT / 10);
  for (int id = 1; id <= over; ++id) write(*writer, id, acknowledged_record(id));
  // The youngest, which stay, looked at by the other pruning all along.
  std::vector<int> looks;
  for (int id = over - static_cast<int>(REMEMBERED_JOBS_LIMIT - REMEMBERED_JOBS_LIMIT / 10) + 1; id <= over;
       ++id) {
    const int fd = ::open((path / JobRecordsFolder::file_name(job(id))).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
    looks.push_back(fd);
  }
  pruner->prune({});
  for (const int fd : looks) ::close(fd);
  EXPECT_EQ(records_of_kind(false), REMEMBERED_JOBS_LIMIT - REMEMBERED_JOBS_LIMIT / 10);
}

// Files in flight of another process are never counted, however busy the machine's other locks
// are meanwhile: a thousand waiting records beside them stay, pruning after pruning.
TEST_F(RecordsFolder, FilesInFlightAreNeverCountedWhileOtherLocksComeAndGo) {
  const int kept = static_cast<int>(REMEMBERED_JOBS_LIMIT);
  for (int id = 1; id <= kept; ++id) write(*writer, id, waiting_record(id));
  std::vector<platform::LockedFile> in_flight;
  for (int id = kept + 1; id <= kept + 200; ++id) {
    auto locked = other->lock(job(id));
    ASSERT_TRUE(locked && *locked);
    ASSERT_TRUE(other->write(**locked, waiting_record(id)));
    in_flight.push_back(std::move(**locked));
  }
  // Locks elsewhere on the machine, taken and let go all the while.
  const fs::path busy = runtime.path() / "busy";
  fs::create_directories(busy);
  std::vector<int> files;
  for (int i = 0; i < 300; ++i)
    files.push_back(::open((busy / std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; ++t)
    churn.emplace_back([&, t] {
      while (!done)
        for (std::size_t i = t; i < files.size(); i += 2) {
          ::flock(files[i], LOCK_EX | LOCK_NB);
          ::flock(files[i], LOCK_UN);
        }
    });
  std::size_t least = REMEMBERED_JOBS_LIMIT + 200;
  for (int round = 0; round < 100 && least == REMEMBERED_JOBS_LIMIT + 200; ++round) {
    pruner->prune({});
    least = std::min(least, records_of_kind(true));
  }
  done = true;
  for (auto& thread : churn) thread.join();
  for (const int fd : files) ::close(fd);
  EXPECT_EQ(least, REMEMBERED_JOBS_LIMIT + 200) << "records within the bound removed";
}

// One process's pruning stands for the others' listings: a process that wrote past the limit
// lists the folder again only once the writes since the newest pruning of any process may have
// taken a kind past it, and the bound still holds.
TEST_F(RecordsFolder, OneProcesssPruningSparesTheOthersAListing) {
  const int over = static_cast<int>(REMEMBERED_JOBS_LIMIT + 1);
  for (int id = 1; id <= over; ++id) write(*writer, id, acknowledged_record(id));
  ASSERT_TRUE(writer->due());
  ASSERT_TRUE(other->due());
  pruner->prune({});
  EXPECT_EQ(records_of_kind(false), REMEMBERED_JOBS_LIMIT - REMEMBERED_JOBS_LIMIT / 10);
  EXPECT_FALSE(writer->due()) << "the writer lists again right after another process pruned";
  EXPECT_FALSE(other->due());
  // Writes of any process since that pruning count against the bound it left.
  const int room = static_cast<int>(REMEMBERED_JOBS_LIMIT / 10);
  for (int id = over + 1; id <= over + room; ++id) write(*other, id, acknowledged_record(id));
  EXPECT_FALSE(writer->due());
  write(*other, over + room + 1, acknowledged_record(over + room + 1));
  EXPECT_TRUE(writer->due());
  EXPECT_TRUE(other->due());
}

// A record written where a longer file was (a record that cannot be read, left by anything) is the
// whole file afterwards.
TEST_F(RecordsFolder, ARecordWrittenOverALongerFileLeavesNothingOfIt) {
  const fs::path file = path / JobRecordsFolder::file_name(job(1));
  std::ofstream(file) << std::string(std::size_t{1} << 20, 'x');
  write(*writer, 1, waiting_record(1));
  const std::string record = job_record_text(waiting_record(1));
  ASSERT_EQ(fs::file_size(file), record.size());
  EXPECT_EQ(testing::read_file(file), record);
}

}  // namespace
}  // namespace qp
