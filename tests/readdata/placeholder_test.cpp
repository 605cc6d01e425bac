/*
 * One test that succeeds without checking anything beyond having been built.
 */
#include <gtest/gtest.h>
TEST(ReaddataPlaceholder, Builds) { SUCCEED(); }
