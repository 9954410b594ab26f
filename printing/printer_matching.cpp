/*
 * Pairs each back-end printer record with at most one local printer name by comparing lower-cased
 * names, and reads a printer name out of a mapping value. match_printers lowers every local name
 * once, then lowers each record's name and share_name and asks find_match, which tries exact, then
 * share-name, then substring matches, in that order, with the earliest local winning within a
 * tier. Each result object carries the record, the suggested local name in its original case (null
 * when there is none), the match kind and the full original-case local list.
 */
#include "printing/printer_matching.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

#include "printing/text_util.hpp"

namespace qp {
namespace {

std::string string_member(const nlohmann::json& record, std::string_view key) {
  // A non-object record, a missing member or a non-string member all give an empty string, so
  // callers need no type checks.
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Match {
  std::size_t index;
  const char* type;
};

std::optional<Match> find_match(const std::string& name, const std::string& share_name,
                                const std::vector<std::string>& lowered_locals) {
  for (std::size_t i = 0; i < lowered_locals.size(); ++i)
    if (lowered_locals[i] == name) return Match{i, "exact"};
  if (!share_name.empty())
    for (std::size_t i = 0; i < lowered_locals.size(); ++i)
      if (lowered_locals[i] == share_name) return Match{i, "share_name"};
  for (std::size_t i = 0; i < lowered_locals.size(); ++i) {
    const std::string& local = lowered_locals[i];
    // The substring test runs both ways, so name "hp laserjet" matches local "hp laserjet pro" and
    // the reverse. An empty name is contained in every local, so a record without a name string
    // takes the first local as partial whenever any local exists.
    if (local.find(name) != std::string::npos || name.find(local) != std::string::npos)
      return Match{i, "partial"};
  }
  return std::nullopt;
}

}  // namespace

std::vector<nlohmann::json> match_printers(const std::vector<nlohmann::json>& api_printers,
                                           const std::vector<std::string>& local_printers) {
  std::vector<std::string> lowered_locals;
  lowered_locals.reserve(local_printers.size());
  for (const auto& local : local_printers) lowered_locals.push_back(to_lower_unicode(local));
  // Built once and then copied into every result.
  const nlohmann::json all_local_options = local_printers;

  std::vector<nlohmann::json> matches;
  matches.reserve(api_printers.size());
  for (const auto& api_printer : api_printers) {
    auto match = find_match(to_lower_unicode(string_member(api_printer, "name")),
                            to_lower_unicode(string_member(api_printer, "share_name")), lowered_locals);
    matches.push_back({
        {"apiPrinter", api_printer},
        {"suggestedLocalPrinter", match ? nlohmann::json(local_printers[match->index]) : nlohmann::json()},
        {"matchType", match ? match->type : "none"},
        {"allLocalOptions", all_local_options},
    });
  }
  return matches;
}

std::string extract_printer_name(const nlohmann::json& mapping) {
  if (mapping.is_string()) return mapping.get<std::string>();
  return string_member(mapping, "printerName");
}

}  // namespace qp
