#include <gtest/gtest.h>

#include <cstddef>

#include "algo/vcalgo/sitetestutil.h"
#include "readdata/reads/readclip.h"

// The site code reads a clip's read through ReadClipView, which relies on
// the Read pointer leading the clip record.
static_assert(offsetof(ReadClip, read) == 0, "ReadClipView needs the read first in ReadClip");

TEST(ReadClipView, ReadsOfCallerClips)
{
    TestRead a(10, "5M", "ACGTA"), b(20, "5M", "CCCCC");
    std::vector<ReadClip> clips(2);
    clips[0].read = &a.read;
    clips[1].read = &b.read;
    ReadClipView view = ReadClipView::of(clips);
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(view.read(0), &a.read);
    EXPECT_EQ(view.read(1), &b.read);
}
