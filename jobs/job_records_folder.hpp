#pragma once
// The job records shared by the agent's processes of one user on one machine: one file per job
// in a folder of the user alone. A process holds a job's file locked (flock, never waited for)
// while it prints and reports that job, so a second process skips it; the kernel drops the lock
// the moment the process ends, however it ends. The file holds the job's record, written under
// the lock, so whichever process takes the job next knows what became of it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "jobs/job_record.hpp"

namespace qp {

class JobRecordsFolder {
 public:
  // Made (0700) where missing; refused when a part of it is not a folder of this user's alone.
  static std::expected<std::unique_ptr<JobRecordsFolder>, std::string> open(
      const std::filesystem::path& folder);
  // "<runtime folder>/quorlemint-printer/jobs", else "<temporary folder>/quorlemint-printer-<uid>/jobs".
  static std::expected<std::unique_ptr<JobRecordsFolder>, std::string> open_for_this_user();

  // `limit`: how many files are kept; the oldest unlocked ones go first.
  JobRecordsFolder(int folder_fd, std::filesystem::path path, std::size_t limit);
  ~JobRecordsFolder();
  JobRecordsFolder(const JobRecordsFolder&) = delete;
  JobRecordsFolder& operator=(const JobRecordsFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The job's record as it reads without the lock: a hint, which its holder may change at once.
  std::optional<JobRecord> peek(const JobKey& job) const;
  // The job's file, locked: nullopt when another holder has it.
  std::expected<std::optional<int>, std::string> lock(const JobKey& job);
  // The record in a locked file, when it holds one.
  std::optional<JobRecord> read(int fd) const;
  std::expected<void, std::string> write(int fd, const JobRecord& record);
  // Unlocks; a file that holds no record is removed first.
  void unlock(int fd, const JobKey& job, bool holds_record);
  // For tests: removes every record.
  void remove_all();

 private:
  // Removes the oldest records past `keep`, skipping those that someone holds locked.
  void bound(std::size_t keep);

  int folder_fd_;
  std::filesystem::path path_;
  std::size_t limit_;
  std::size_t files_ = 0;  // an estimate: the other processes add files too
};

}  // namespace qp
