#pragma once
// Deeply nested JSON for the depth limits, built without the recursive copy it is meant to test.
#include <nlohmann/json.hpp>

namespace qp::testing {

// `levels` arrays, each the only element of the one around it; built by moving, never copying.
inline nlohmann::json nested_arrays(int levels) {
  nlohmann::json value = nlohmann::json::array();
  for (int i = 1; i < levels; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

}  // namespace qp::testing
