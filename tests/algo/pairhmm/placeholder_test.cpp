/*
 * A single test that succeeds unconditionally, so it passes whenever this source compiles, links
 * and runs.
 */
#include <gtest/gtest.h>
TEST(PairhmmPlaceholder, Builds) { SUCCEED(); }
