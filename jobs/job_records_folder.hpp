#pragma once
// The job records shared by the agent's processes of one user on one machine: one file per job
// in a folder of the user alone. A process holds a job's file locked (never waited for) while it
// prints or reports that job, so a second process skips it; the lock goes the moment the process
// ends, however it ends. The file holds the job's record, written under the lock, so whichever
// process takes the job next knows what became of it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "jobs/job_record.hpp"
#include "platform/private_folder.hpp"

namespace qp {

class JobRecordsFolder {
 public:
  // Made (0700) where missing; refused when a part of it is not a folder of this user's alone.
  static std::expected<std::unique_ptr<JobRecordsFolder>, std::string> open(
      const std::filesystem::path& folder);

  struct Chosen {
    std::unique_ptr<JobRecordsFolder> folder;
    std::string runtime_refusal;  // why the runtime folder was not taken, when it was refused
  };
  // "<runtime folder>/quorlemint-printer/jobs", else "<temporary folder>/quorlemint-printer-<uid>/jobs".
  static std::expected<Chosen, std::string> open_for_this_user();

  // `limit`: how many files are kept; past it, they are removed down to `low_water`. `files`: how
  // many there are, as the agent's processes count them.
  JobRecordsFolder(platform::PrivateFolder folder, platform::SharedCount files, std::size_t limit,
                   std::size_t low_water);

  const std::filesystem::path& path() const { return folder_.path(); }
  std::optional<std::string> unusable() const { return folder_.unusable(); }

  static std::string file_name(const JobKey& job);

  // The job's record as it reads without the lock: a hint, which its holder may change at once.
  std::optional<JobRecord> peek(const JobKey& job) const;
  // Makes the job's record the youngest, without the lock.
  void refresh(const JobKey& job) const;
  // The job's file, locked: nullopt when another holder has it.
  std::expected<std::optional<platform::LockedFile>, platform::FileError> lock(const JobKey& job);
  // The record in a locked file, when it holds one.
  static std::optional<JobRecord> read(const platform::LockedFile& file);
  static std::expected<void, platform::FileError> write(platform::LockedFile& file, const JobRecord& record);
  // Lets go of the file; one that holds no record is removed first.
  void unlock(platform::LockedFile file, bool holds_record);
  // True once more files may be there than the limit allows.
  bool over_limit() const { return files_.value() > prune_at_; }
  // Past the limit, removes records down to the low-water mark, never those named in `in_use`:
  // acknowledged ones first, oldest first; the records of prints still waiting for their report
  // only while the folder is past its limit without the acknowledged ones.
  void prune(const std::set<std::string>& in_use);
  // For tests: removes every record that nobody holds.
  void remove_all();

 private:
  void prune(const std::set<std::string>& in_use, bool list_anyway);
  // How many records are left.
  std::size_t prune_slice(const std::set<std::string>& in_use);

  platform::PrivateFolder folder_;
  std::size_t limit_;
  std::size_t low_water_;
  platform::SharedCount files_;  // an estimate, set from a listing whenever the folder is pruned
  std::size_t prune_at_;         // the limit, or a slice past what the last pruning could not remove
};

}  // namespace qp
