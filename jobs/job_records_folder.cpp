#include "jobs/job_records_folder.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "jobs/job_ledger.hpp"
#include "platform/known_folders.hpp"

namespace qp {
namespace {

constexpr std::string_view kSuffix = ".job";
// Neither ends with the suffix, so no listing of the records meets them.
const std::string kCountFile = "records.count";
const std::string kPruningLock = "pruning.lock";
constexpr std::size_t kLongestRecord = 64 * 1024;  // far more than a printer name and two stamps

}  // namespace

std::expected<std::unique_ptr<JobRecordsFolder>, std::string> JobRecordsFolder::open(
    const std::filesystem::path& folder) {
  // The folders above the last two are the system's (the runtime or temporary folder).
  auto opened = platform::PrivateFolder::open(folder, 2);
  if (!opened) return std::unexpected(opened.error());
  auto files = opened->count(kCountFile);
  if (!files) return std::unexpected(files.error().described());
  // Past the limit, a tenth goes at once: the folder is listed once per hundred new records.
  auto made = std::make_unique<JobRecordsFolder>(std::move(*opened), std::move(*files), REMEMBERED_JOBS_LIMIT,
                                                 REMEMBERED_JOBS_LIMIT - REMEMBERED_JOBS_LIMIT / 10);
  made->prune({}, true);  // the count may be older than the records, or missing
  return made;
}

std::expected<JobRecordsFolder::Chosen, std::string> JobRecordsFolder::open_for_this_user() {
  std::string refusal;
  if (auto runtime = platform::user_runtime_folder()) {
    auto folder = open(*runtime / "quorlemint-printer" / "jobs");
    if (folder) return Chosen{std::move(*folder), {}};
    refusal = folder.error();
  }
  auto folder = open(platform::users_own_temporary_folder("quorlemint-printer") / "jobs");
  if (!folder) return std::unexpected(refusal.empty() ? folder.error() : refusal + "; " + folder.error());
  return Chosen{std::move(*folder), refusal};
}

JobRecordsFolder::JobRecordsFolder(platform::PrivateFolder folder, platform::SharedCount files,
                                   std::size_t limit, std::size_t low_water)
    : folder_(std::move(folder)),
      limit_(limit),
      low_water_(low_water),
      files_(std::move(files)),
      prune_at_(limit) {}

std::string JobRecordsFolder::file_name(const JobKey& job) {
  return job_key_digest(job) + std::string(kSuffix);
}

std::optional<JobRecord> JobRecordsFolder::peek(const JobKey& job) const {
  auto line = folder_.read_line(file_name(job), kLongestRecord);
  if (!line) return std::nullopt;
  return parse_job_record(*line);
}

void JobRecordsFolder::refresh(const JobKey& job) const { folder_.refresh(file_name(job)); }

std::expected<std::optional<platform::LockedFile>, platform::FileError> JobRecordsFolder::lock(
    const JobKey& job) {
  auto locked = folder_.lock(file_name(job), true);
  if (locked && *locked && (*locked)->empty()) files_.add_one();
  return locked;
}

std::optional<JobRecord> JobRecordsFolder::read(const platform::LockedFile& file) {
  return parse_job_record(file.read_line(kLongestRecord));
}

std::expected<void, platform::FileError> JobRecordsFolder::write(platform::LockedFile& file,
                                                                 const JobRecord& record) {
  return file.write(job_record_text(record));
}

void JobRecordsFolder::unlock(platform::LockedFile file, bool holds_record) {
  // The count is not lowered: it is shared, and the next listing sets it right.
  if (!holds_record) file.remove();
}

void JobRecordsFolder::remove_all() {
  for (const auto& file : folder_.oldest_first(kSuffix))
    if (auto locked = folder_.lock(file.name, false); locked && *locked) (*locked)->remove();
  files_.set(0);
}

// A record goes only under its lock, so whoever holds a job keeps its record. A print whose report
// was never answered is what keeps its job from printing twice: it goes only when the folder is
// still past its limit without the acknowledged ones, and then in a slice as well, so the folder
// is never listed once per new record.
void JobRecordsFolder::prune(const std::set<std::string>& in_use) { prune(in_use, false); }

void JobRecordsFolder::prune(const std::set<std::string>& in_use, bool list_anyway) {
  // One process at a time, each from a listing of its own: two working from one listing would
  // each remove the whole excess. A process that finds another pruning leaves it to that one,
  // which looks at the count again once it has let go, so what was added meanwhile is not left
  // past the limit.
  for (int round = 0; round < 4; ++round) {
    if (!(list_anyway && round == 0) && files_.value() <= prune_at_) return;
    auto pruning = folder_.lock(kPruningLock, true);
    if (!pruning || !*pruning) return;
    const std::size_t before = files_.value();
    const std::size_t left = prune_slice(in_use);
    const std::size_t added = std::max(files_.value(), before) - before;  // by others, during the listing
    files_.set(left + added);
    // Records in use or held elsewhere cannot go now: not another listing for each new record.
    prune_at_ = left > limit_ ? left + (limit_ - low_water_) : limit_;
  }
}

std::size_t JobRecordsFolder::prune_slice(const std::set<std::string>& in_use) {
  const auto files = folder_.oldest_first(kSuffix);
  std::size_t left = files.size();
  if (left <= limit_) return left;
  std::vector<const std::string*> unacknowledged;
  for (const auto& file : files) {
    if (left <= low_water_) return left;
    if (in_use.contains(file.name)) continue;
    auto locked = folder_.lock(file.name, false);
    if (!locked || !*locked) continue;
    if (auto record = read(**locked); record && record->unacknowledged) {
      unacknowledged.push_back(&file.name);
      continue;
    }
    (*locked)->remove();
    --left;
  }
  if (left <= limit_) return left;
  for (const std::string* name : unacknowledged) {
    if (left <= low_water_) return left;
    auto locked = folder_.lock(*name, false);
    if (!locked || !*locked) continue;
    (*locked)->remove();
    --left;
  }
  return left;
}

}  // namespace qp
