/*
 * Tests nests_deeper_than(value, levels), which reports whether a JSON value has more than levels
 * of nested arrays or objects. nested_arrays(n) builds n arrays inside one another. Scalars count
 * as zero levels and each array or object adds one. The cases cover the MAX_JSON_DEPTH bound, a
 * very deep value, and a deepest branch found only in the last member.
 */
#include "printing/json_depth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/nested_json.hpp"

namespace qp {
namespace {

using nlohmann::json;
using qp::testing::nested_arrays;

TEST(JsonDepth, CountsNestedArraysAndObjectsUpToTheBound) {
  struct Case {
    std::string name;
    json value;
    int levels;
    bool deeper;
  };
  json deep_in_last_member = json::object();
  deep_in_last_member["a"] = 1;
  deep_in_last_member["b"] = json::array({json::array(), 2});
  // The object plus nested_arrays(3) under "z" makes 4 levels, so 3 levels is exceeded and 4 is
  // not.
  deep_in_last_member["z"] = nested_arrays(3);
  std::vector<Case> cases;
  cases.push_back({"a number", 5, 0, false});
  cases.push_back({"a string", "[[[[", 0, false});
  // An empty array already counts one level, so it exceeds zero levels.
  cases.push_back({"an empty array at no levels", json::array(), 0, true});
  cases.push_back({"an empty object at one level", json::object(), 1, false});
  cases.push_back({"at the limit", nested_arrays(MAX_JSON_DEPTH), MAX_JSON_DEPTH, false});
  cases.push_back({"one past the limit", nested_arrays(MAX_JSON_DEPTH + 1), MAX_JSON_DEPTH, true});
  cases.push_back({"wide but shallow", json::array({1, json::array(), json::object(), "x"}), 2, false});
  cases.push_back({"the deepest branch is the last", deep_in_last_member, 3, true});
  cases.push_back({"the deepest branch fits", deep_in_last_member, 4, false});
  // Far past any stack a recursive walk would need.
  cases.push_back({"a million levels", nested_arrays(1'000'000), MAX_JSON_DEPTH, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nests_deeper_than(c.value, c.levels), c.deeper);
  }
}

}  // namespace
}  // namespace qp
