#include "jobs/job_records_folder.hpp"

#include <utility>
#include <vector>

#include "jobs/job_ledger.hpp"
#include "platform/known_folders.hpp"

namespace qp {
namespace {

constexpr std::string_view kSuffix = ".job";
constexpr std::size_t kLongestRecord = 64 * 1024;  // far more than a printer name and two stamps

}  // namespace

std::expected<std::unique_ptr<JobRecordsFolder>, std::string> JobRecordsFolder::open(
    const std::filesystem::path& folder) {
  // The folders above the last two are the system's (the runtime or temporary folder).
  auto opened = platform::PrivateFolder::open(folder, 2);
  if (!opened) return std::unexpected(opened.error());
  // Past the limit, a tenth goes at once: the folder is listed once per hundred new records.
  auto made = std::make_unique<JobRecordsFolder>(std::move(*opened), REMEMBERED_JOBS_LIMIT,
                                                 REMEMBERED_JOBS_LIMIT - REMEMBERED_JOBS_LIMIT / 10);
  made->prune({});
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

JobRecordsFolder::JobRecordsFolder(platform::PrivateFolder folder, std::size_t limit, std::size_t low_water)
    : folder_(std::move(folder)), limit_(limit), low_water_(low_water), prune_at_(limit) {}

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
  if (locked && *locked && (*locked)->empty()) ++files_;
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
  if (holds_record) return;
  file.remove();
  if (files_ > 0) --files_;
}

void JobRecordsFolder::remove_all() {
  for (const auto& file : folder_.oldest_first(kSuffix))
    if (auto locked = folder_.lock(file.name, false); locked && *locked) (*locked)->remove();
  files_ = 0;
}

// A record goes only under its lock, so whoever holds a job keeps its record. A print whose report
// was never answered is what keeps its job from printing twice: it goes only when the folder is
// still past its limit without the acknowledged ones, and then in a slice as well, so the folder
// is never listed once per new record.
void JobRecordsFolder::prune(const std::set<std::string>& in_use) {
  prune_slice(in_use);
  // Records in use or held elsewhere cannot go now: not another listing for each new record.
  prune_at_ = files_ > limit_ ? files_ + (limit_ - low_water_) : limit_;
}

void JobRecordsFolder::prune_slice(const std::set<std::string>& in_use) {
  const auto files = folder_.oldest_first(kSuffix);
  files_ = files.size();
  if (files_ <= limit_) return;
  std::vector<const std::string*> unacknowledged;
  for (const auto& file : files) {
    if (files_ <= low_water_) return;
    if (in_use.contains(file.name)) continue;
    auto locked = folder_.lock(file.name, false);
    if (!locked || !*locked) continue;
    if (auto record = read(**locked); record && record->unacknowledged) {
      unacknowledged.push_back(&file.name);
      continue;
    }
    (*locked)->remove();
    --files_;
  }
  if (files_ <= limit_) return;
  for (const std::string* name : unacknowledged) {
    if (files_ <= low_water_) return;
    auto locked = folder_.lock(*name, false);
    if (!locked || !*locked) continue;
    (*locked)->remove();
    --files_;
  }
}

}  // namespace qp
