#pragma once
// What /proc says about a process and the processes below it: names, CPU time and resident set.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qp::bench {

struct ProcessStat {
  int pid = 0;
  int ppid = 0;
  std::string name;
  long long cpu_ticks = 0;  // utime + stime, in clock ticks
};

inline std::optional<ProcessStat> read_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name may hold blanks and parentheses; the fields after it start past the last ')'.
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessStat stat;
  stat.pid = pid;
  stat.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string state, skip;
  long long utime = 0, stime = 0;
  rest >> state >> stat.ppid;
  for (int field = 5; field <= 13; ++field) rest >> skip;  // pgrp .. cmajflt
  rest >> utime >> stime;
  stat.cpu_ticks = utime + stime;
  return stat;
}

inline long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// `root` and every live process below it.
inline std::vector<ProcessStat> process_tree(int root) {
  std::map<int, ProcessStat> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = read_stat(std::stoi(name))) all[stat->pid] = *stat;
  }
  std::vector<ProcessStat> tree;
  for (const auto& [pid, stat] : all) {
    bool below = pid == root;
    for (int up = stat.ppid; !below && up > 1; up = all.contains(up) ? all[up].ppid : 0) below = up == root;
    if (below) tree.push_back(stat);
  }
  return tree;
}

}  // namespace qp::bench
