#include "invariant.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// The tests run the optimised build, with NDEBUG: a check that compiled
// away there would let the process go on with its state corrupt.
TEST(CheckInvariant, BrokenOneEndsTheProcessNamingItAndWhereInEveryBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    check_invariant(true, "holds");
    EXPECT_DEATH(check_invariant(false, "the test's own invariant"),
                 "broken invariant: the test's own invariant \\(.*invariant_test\\.cpp:[0-9]+\\)");
}

}  // namespace
}  // namespace tavrel
