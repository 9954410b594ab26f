#pragma once
// The job records shared by the agent's processes of one user on one machine: one file per job
// in a folder of the user alone. A process holds a job's file locked (never waited for) while it
// prints or reports that job, so a second process skips it; the lock goes the moment the process
// ends, however it ends. The file holds the job's record, written under the lock, so whichever
// process takes the job next knows what became of it.
//
// The two kinds of record are bounded apart, each to `limit` files and past that pruned down to
// `low_water`, oldest first: an acknowledged record guards the pulls answered before its
// acknowledgement, a waiting one (printed, its report not yet answered) guards its job for as long
// as the back end may hand it out, so neither ever goes to make room for the other. A pruning lists
// the folder; for a kind whose listing holds more than `limit` records it then looks at each of
// them in turn under a shared lock (which another pruning's look does not keep off): a file counts
// against the bound only when no holder has it and it is still the file of the age that the listing
// saw. A file that another holder has, or that this process has claimed, is in flight; one
// written, answered or refreshed since the listing is young: neither is counted nor removed. At
// most (the files counted − `low_water`) go, the oldest counted, each only under its lock and only
// while it is still unchanged, so a record among the youngest `low_water` of its kind is never
// removed, whatever another process does meanwhile, and two processes pruning at once remove no
// more than one would; no process waits for another (one may be frozen or killed at any moment). A
// record that cannot be read is kept to the waiting bound; a file that holds nothing and that nobody
// holds was left by a process that ended while printing, and goes at the next pruning.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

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

  // `printed` and `acknowledged` count, for all of the agent's processes, the waiting and the
  // acknowledged records written.
  JobRecordsFolder(platform::PrivateFolder folder, platform::SharedCount printed,
                   platform::SharedCount acknowledged, std::size_t limit, std::size_t low_water);

  const std::filesystem::path& path() const { return folder_.path(); }
  std::optional<std::string> unusable() const { return folder_.unusable(); }
  // See platform::PrivateFolder.
  const std::vector<std::string>& made_private() const { return folder_.made_private(); }
  std::optional<std::string> make_private_again() const { return folder_.make_private_again(); }

  static std::string file_name(const JobKey& job);

  // Every call but `remove_all` is safe from several threads at once.
  // The job's record as it reads without the lock: a hint, which its holder may change at once.
  std::optional<JobRecord> peek(const JobKey& job) const;
  // Makes the job's record the youngest, without the lock.
  void refresh(const JobKey& job) const;
  // The job's file, locked: nullopt when another holder has it.
  std::expected<std::optional<platform::LockedFile>, platform::FileError> lock(const JobKey& job);
  // The record in a locked file, when it holds one.
  static std::optional<JobRecord> read(const platform::LockedFile& file);
  std::expected<void, platform::FileError> write(platform::LockedFile& file, const JobRecord& record);
  // Lets go of the file; one that holds no record is removed first.
  void unlock(platform::LockedFile file, bool holds_record);
  // True once the records written since this process last listed the folder may have taken a kind
  // past its limit.
  bool due();
  // The names of the files that this process has claimed, as they are now.
  using Claimed = std::function<std::set<std::string>()>;
  // Lists the folder and brings each kind back within its bound, never touching the files that are
  // `claimed` (asked once a pass, without any lock of this folder's held); files that hold no
  // record and that nobody holds are removed too. While the records written during a pass take a
  // kind past its limit again, another pass follows, a few at most. A listing that fails changes
  // nothing. Safe beside every other call from other threads; while one thread prunes, another's
  // call returns at once.
  void prune(const Claimed& claimed);
  // The acknowledged records written so far by all of the agent's processes.
  std::size_t acknowledgements() const { return acknowledged_.value(); }
  // True when, of the acknowledged records written since the count was `counted`, some that the
  // asker did not write (it wrote `own` of them) may have been pruned already: past the youngest
  // `low_water` of their kind, or written since the count started again.
  bool may_have_pruned_since(std::size_t counted, std::size_t own) const;
  // For tests: removes every record that nobody holds.
  void remove_all();
  // For tests, set while no pruning runs: called once a pruning has listed the folder, before it
  // takes any lock.
  static void set_listed_seam(std::function<void()> seam);
  // For tests, set while no poll runs: called with the file's name before `lock` takes it.
  static void set_lock_seam(std::function<void(const std::string& name)> seam);

 private:
  // `unreadable` is kept to the waiting records' bound: only its job can tell what it was.
  enum class Kind { acknowledged, waiting, unreadable, none };
  struct Seen {
    std::uint64_t inode;
    std::uint64_t size;
    std::int64_t modified;
    Kind kind;
  };
  struct Counts {
    std::size_t printed = 0, acknowledged = 0;
  };

  static Kind kind_of(std::string_view text);
  // The file's kind, read only when it changed since it was last read; noted in `seen`.
  Kind kind_of(const platform::FileAge& file, std::unordered_map<std::string, Seen>& seen) const;
  // Of the listed files of one kind (oldest first), the free ones still as listed are counted;
  // past `limit_` of them the oldest go down to `low_water_`. How many are left of those counted,
  // and of those listed.
  struct Left {
    std::size_t counted, listed;
  };
  Left bring_within_bound(const std::vector<const platform::FileAge*>& listed,
                          const std::set<std::string>& claimed);
  // One listing and what it brings within bounds; true when the records written meanwhile may
  // have taken a kind past its limit again.
  bool prune_once(const Claimed& claimed);
  // Removes the listed file when, under its lock, it is still the one the listing saw.
  bool remove_if_unchanged(const platform::FileAge& file);
  Counts written() const;
  // What this process's own listing and the writes since tell: a kind may be past its limit.
  bool past_limit(const Counts& now) const;
  // The newest listing of any of the agent's processes, shared so that one pruning spares the
  // others a listing of their own: the counts of writes then, and what it left of each kind.
  struct SharedListing {
    std::uint64_t printed, acknowledged, waiting_left, acknowledged_left, check;
  };
  static std::uint64_t check_of(const SharedListing& listing);
  void share_listing();

  platform::PrivateFolder folder_;
  platform::SharedCount printed_;
  platform::SharedCount acknowledged_;
  std::size_t limit_;
  std::size_t low_water_;
  std::mutex pruning_;                           // one pruning at a time in this process; guards `kinds_`
  std::unordered_map<std::string, Seen> kinds_;  // the kind each file had when last read
  // What the last listing of this process found, and the counts of writes then.
  mutable std::mutex counts_mutex_;
  Counts listed_written_;
  std::size_t listed_waiting_ = 0, listed_acknowledged_ = 0;
  Counts own_since_listing_;  // this process's writes, should the shared counts miss one
  std::optional<platform::SharedBytes> shared_listing_;  // none where it cannot be opened
};

}  // namespace qp
