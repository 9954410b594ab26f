#pragma once
// What the agent knows of back-end jobs across polls: which poll is printing a job right now,
// which printed jobs still wait for their done report to be acknowledged, and when a report was
// acknowledged. Claims and records hold across the agent's processes of one user on one machine
// (jobs/job_records_folder.hpp); where that folder cannot be used they hold within this process.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "jobs/job_record.hpp"
#include "platform/private_folder.hpp"

namespace qp {

class JobRecordsFolder;

// How many printed jobs are remembered of each kind (acknowledged, and waiting for their report);
// past it, the oldest of that kind are forgotten first.
inline constexpr std::size_t REMEMBERED_JOBS_LIMIT = 1000;

enum class JobStanding {
  unknown,                 // to be printed
  other_job,               // to be printed: the record is of other content, a job gone
  unacknowledged,          // printed; its done report has not been answered with 2xx
  acknowledged_since_pull  // printed and acknowledged after the pull that handed it out
};

class JobLedger {
 public:
  static JobLedger& instance();
  ~JobLedger();

  // A pull's place in time, taken before it is sent: a report acknowledged later than this was
  // still pending when the back end answered that pull.
  struct PullMark {
    std::uint64_t at = 0;          // on the job clock
    std::size_t acknowledged = 0;  // acknowledged records written until then
    bool shared = false;           // counted in the shared folder, else in this process
  };
  PullMark mark_pull();
  // True when a job that the pull handed out and that is not known now may have been printed and
  // acknowledged by another poll since, and its record pruned already (the pull is older than the
  // acknowledgements remembered). The poll acknowledged `own` reports itself since its pull.
  bool pull_outlived(const PullMark& pull, std::size_t own);

  // Only one poll of this process handles a job at a time; a poll may claim its own job again.
  bool claim(const JobKey& job, const void* poll);
  // For the claim's holder, right before the job prints or is reported: the job held against the
  // agent's other processes until the claim is released or let go. Never waits: false when
  // another process holds it; the cause when it cannot be held now (out of file handles, say), so
  // the job is to wait for a later hand-out.
  std::expected<bool, std::string> hold(const JobKey& job, const void* poll);
  // Stops holding the job against the other processes; the claim stays.
  void let_go(const JobKey& job, const void* poll);
  void release(const JobKey& job, const void* poll);

  // For the claim's holder. Until the job is held, what another process is doing may change it.
  // A print still waiting for its report is made the youngest record, as its job is still handed out.
  JobStanding standing(const JobKey& job, const std::string& fingerprint, const PullMark& pull,
                       PrintedJob* print = nullptr);
  // For the holder: kept before the done report goes out, in place of a record of other content;
  // of one job's prints, the first is kept.
  void record_printed(const JobKey& job, const std::string& fingerprint, PrintedJob print);
  void report_acknowledged(const JobKey& job, const std::string& fingerprint);

  // For tests, before any poll runs: forgets this process's records and chooses the shared folder
  // again from the environment. Waits up to `wait` for the polls' claims to go, then throws
  // std::logic_error: a held file is never destroyed under its holder.
  void clear(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // For tests, set while no poll runs: called once a hold has read its job's file, before the file
  // is taken for the claim.
  static void set_held_seam(std::function<void(const JobKey& job)> seam);

 private:
  // A job's file held for its claim, and the folder that the file belongs to.
  struct Held {
    std::shared_ptr<JobRecordsFolder> folder;  // outlives the file, which borrows its descriptor
    platform::LockedFile file;
  };
  // Only a claim's holder does file work on its held file, and always outside `mutex_`; the rest of
  // a claim changes under `mutex_`.
  struct Claim {
    const void* poll;
    int count;
    std::string file;  // its record's name in the shared folder
    std::unique_ptr<Held> held;
    std::optional<JobRecord> record;  // the file's, as read once held: only its holder writes it
    bool given_up = false;            // the held file's folder was given up: its record is kept here
  };
  // What a holder's look-up found, and where.
  struct Found {
    std::optional<JobRecord> record;
    bool kept_here = false;
    Held* held = nullptr;
    std::shared_ptr<JobRecordsFolder> folder;  // read from the folder, without the lock
  };

  // This process's own records, where the shared folder cannot hold them: each kind bounded on its
  // own, and past its bound the oldest of that kind goes.
  class Bounded {
   public:
    JobRecord* find(const JobKey& job) {
      auto it = index_.find(job);
      return it == index_.end() ? nullptr : &it->second.second->second;
    }
    void put(const JobKey& job, JobRecord record) {
      erase(job);
      const bool waiting = record.unacknowledged.has_value();
      auto& order = of_kind(waiting);
      index_.emplace(job, std::pair{waiting, order.insert(order.end(), {job, std::move(record)})});
      if (order.size() > REMEMBERED_JOBS_LIMIT) erase(JobKey(order.front().first));
    }
    // Each of `newer`'s records, oldest first, in place of what is kept here of its job.
    void put_all(const Bounded& newer) {
      for (const Order* order : {&newer.acknowledged_, &newer.unacknowledged_})
        for (const auto& [job, record] : *order) put(job, record);
    }
    // Makes the record the youngest of its kind; false when there is none.
    bool touch(const JobKey& job) {
      auto it = index_.find(job);
      if (it == index_.end()) return false;
      auto& order = of_kind(it->second.first);
      order.splice(order.end(), order, it->second.second);
      return true;
    }
    void erase(const JobKey& job) {
      if (auto it = index_.find(job); it != index_.end()) {
        of_kind(it->second.first).erase(it->second.second);
        index_.erase(it);
      }
    }
    void clear() {
      index_.clear();
      acknowledged_.clear();
      unacknowledged_.clear();
    }

   private:
    using Order = std::list<std::pair<JobKey, JobRecord>>;
    Order& of_kind(bool waiting) { return waiting ? unacknowledged_ : acknowledged_; }
    Order acknowledged_, unacknowledged_;
    // By kind (true: waiting) and place: a move keeps both valid.
    std::map<JobKey, std::pair<bool, Order::iterator>> index_;
  };

  JobLedger();
  // The shared folder, chosen at the first call; null where it cannot be used. Never called with
  // `mutex_` held: choosing it is file work.
  std::shared_ptr<JobRecordsFolder> folder();
  void give_up_folder(const std::shared_ptr<JobRecordsFolder>& folder, const std::string& why);
  // After a failed step in `folder`: the folder given up when it can no longer be used.
  void check_folder(const std::shared_ptr<JobRecordsFolder>& folder, const JobKey& job,
                    const std::string& cause);
  void tell_once(const JobKey& job, const std::string& line);
  Found find(const JobKey& job);
  void refresh(const JobKey& job, const Found& found);
  void put(const JobKey& job, JobRecord record);
  // Under `mutex_`: the claim's held file, for its holder to let go of outside.
  struct Taken {
    std::unique_ptr<Held> held;
    bool holds_record = false, given_up = false;
  };
  static Taken take_held(Claim& claim);
  static void unlock(Taken taken);

  std::mutex choosing_;  // held while the folder is chosen, and by `clear()` until it is emptied
  std::mutex mutex_;     // no file call runs while it is held
  std::condition_variable unclaimed_;  // told when the last claim goes
  std::map<JobKey, Claim> claims_;
  std::set<std::string> claimed_files_;  // the claims' file names, for a pruning that runs meanwhile
  Bounded records_;
  // While the folder is shared: the records as this process last wrote them or read them under its
  // holds, bounded like the folder's, so that a give-up leaves this process knowing its own prints.
  Bounded shadow_;
  std::set<JobKey> told_;              // jobs whose record trouble the log has told
  std::size_t acknowledged_here_ = 0;  // acknowledged records this process wrote
  bool folder_chosen_ = false;
  // Shared with a pruning under way and with the files held in it.
  std::shared_ptr<JobRecordsFolder> folder_;
};

}  // namespace qp
