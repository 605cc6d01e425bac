#include "base/hintfile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "common/files.h"
#include "common/scratchdir.h"

namespace {

// The name a hint's command writes: the input's, beside it, its extension
// (in any case) replaced; a URL's file in the current folder under its
// path's last name; and past every name a file, a dangling link or a
// companion the next command writes already has.
TEST(FreeNameBeside, NamesAFileNoneHasBesideTheInput)
{
    ScratchDir d;
    const std::string at = d.path("");
    writeWhole(d.path("taken.sorted.bam"), "mine");
    ASSERT_EQ(symlink("nowhere", d.path("taken.sorted.2.bam").c_str()), 0);
    writeWhole(d.path("taken.sorted.3.bam.bai"), "stale");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(d.dir().c_str()), 0);
    writeWhole("a.sorted.bam", "mine");
    const struct {
        std::string input, expected;
    } cases[] = {
        {at + "qn.bam", at + "qn.sorted.bam"},
        {at + "QN.Bam", at + "QN.sorted.bam"},
        {at + "qn.sam", at + "qn.sorted.bam"},
        {at + "reads", at + "reads.sorted.bam"},
        // A name that is only the extension keeps it.
        {at + ".bam", at + ".bam.sorted.bam"},
        {at + "taken.bam", at + "taken.sorted.4.bam"},
        {"https://user:secret@host/d/a.bam?x=1#f", "a.sorted.2.bam"},
        {"https://host/", "input.sorted.bam"},
        {"https://host", "input.sorted.bam"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(freeNameBeside(c.input, {".bam", ".sam"}, ".sorted", ".bam", {".bai"}), c.expected) << c.input;
    // The first extension it ends in goes; the input itself is never the
    // new name, whether or not it is there.
    EXPECT_EQ(freeNameBeside(at + "refGene.txt.gz", {".txt.gz", ".gz"}, "", ".txt"), at + "refGene.txt");
    EXPECT_EQ(freeNameBeside(at + "calls.vcf", {".vcf"}, "", ".vcf"), at + "calls.2.vcf");
    // No name is offered where none can be looked at.
    writeWhole(d.path("plain"), "a file");
    EXPECT_EQ(freeNameBeside(at + "plain/qn.bam", {".bam"}, ".sorted", ".bam"), "");
    ASSERT_EQ(chdir(here), 0);
}

}  // namespace
