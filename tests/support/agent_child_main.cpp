// The entry of a test binary that starts child works: a child runs its work before GoogleTest
// sees the command line, so test discovery and filters never meet the child's arguments.
#include <gtest/gtest.h>

#include "support/agent_child.hpp"

int main(int argc, char** argv) {
  qp::testing::run_child_work_if_asked(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
