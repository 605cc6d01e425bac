// The output header: default @HD, @SQ lines with the inputs' extra tags in
// key order, copied @RG/@CO/other lines, and the program's @PG lines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/bam/bamrecord.h"
#include "readdata/bam/outputheader.h"

namespace {

// The header from build() belongs to the caller: destroyBamHeader releases what it holds, and the
// struct itself needs its own free(). The text is taken by textLen, so a wrong length shows up as
// a mismatch.
std::string textOf(const OutputHeaderBuilder& b)
{
    BamHeader* h = b.build();
    std::string t(h->text, h->textLen);
    destroyBamHeader(h);
    free(h);
    return t;
}

// The contig arrays come from the list and are not parsed from the text, so a caller has to keep
// the two in step. Strings and arrays are malloc-family memory, and the extra array slot keeps the
// allocation size above zero for an empty list.
BamHeader* headerFrom(const std::string& text, std::vector<std::pair<std::string, uint32>> contigs)
{
    BamHeader* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
    h->textLen = static_cast<uint32>(text.size());
    h->text = strdup(text.c_str());
    h->nTargets = static_cast<int32>(contigs.size());
    h->targetName = static_cast<char**>(calloc(contigs.size() + 1, sizeof(char*)));
    h->targetLen = static_cast<uint32*>(calloc(contigs.size() + 1, sizeof(uint32)));
    for (size_t i = 0; i < contigs.size(); ++i) {
        h->targetName[i] = strdup(contigs[i].first.c_str());
        h->targetLen[i] = contigs[i].second;
    }
    return h;
}

}  // namespace

TEST(OutputHeader, BuildsFromInputHeader)
{
    BamHeader* in = headerFrom("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\tM5:abc\tAS:hg\n"
                               "@SQ\tSN:chr2\tLN:500\n@RG\tID:rg1\tSM:s1\n@PG\tID:bwa\tPN:bwa\n@CO\tnote\n"
                               "@XY\tfoo:bar\n",
                               {{"chr1", 1000}, {"chr2", 500}});
    OutputHeaderSource src = OutputHeaderSource::fromBamHeader(in);
    // The input header is gone before a builder reads the source, so the source must hold its own
    // copies.
    destroyBamHeader(in);
    free(in);

    OutputHeaderBuilder plain(&src);
    EXPECT_EQ(textOf(plain), "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\tAS:hg\tM5:abc\n"
                             "@SQ\tSN:chr2\tLN:500\n@RG\tID:rg1\tSM:s1\n@CO\tnote\n@XY\tfoo:bar\n");

    // The text is matched in two pieces around the VN value, which the test leaves open. An empty
    // third argument gives a line without PN.
    OutputHeaderBuilder one(&src);
    one.addProgramLine("ReadWriter", "driver -i in.bam", "");
    std::string t = textOf(one);
    EXPECT_NE(t.find("@RG\tID:rg1\tSM:s1\n@PG\tID:ReadWriter\tVN:"), std::string::npos) << t;
    EXPECT_NE(t.find("\tCL:driver -i in.bam\n@CO"), std::string::npos) << t;
    EXPECT_EQ(t.find("bwa"), std::string::npos);

    OutputHeaderBuilder named(&src);
    named.addProgramLine("x", "cmd", "prog");
    EXPECT_NE(textOf(named).find("@PG\tID:x\tPN:prog\tVN:"), std::string::npos);

    // This is the second build() on the same builder, after the one inside textOf.
    BamHeader* h = one.build();
    ASSERT_EQ(h->nTargets, 2);
    EXPECT_STREQ(h->targetName[1], "chr2");
    EXPECT_EQ(h->targetLen[0], 1000u);
    destroyBamHeader(h);
    free(h);
}

TEST(OutputHeader, EmptySourceAndOverrides)
{
    OutputHeaderSource src;
    src.contigs = {{"c", 7}};
    OutputHeaderBuilder b(&src);
    EXPECT_EQ(textOf(b), "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:c\tLN:7\n");
    // Values set on the builder replace those of the source: contig c disappears and is not joined
    // by d.
    b.hdLine = "@HD\tVN:1.6";
    b.contigs = {{"d", 9}};
    b.coLines = {"@CO\tmine"};
    EXPECT_EQ(textOf(b), "@HD\tVN:1.6\n@SQ\tSN:d\tLN:9\n@CO\tmine\n");
}

TEST(OutputHeader, RepeatedProgramIds)
{
    OutputHeaderSource src;
    OutputHeaderBuilder b(&src);
    // The second A cannot become A-1 because the third line holds that ID, so it becomes A-1-1.
    // The line without an ID is dropped.
    b.pgLines = {"@PG\tID:A\tPN:one", "@PG\tID:A\tPN:two", "@PG\tID:A-1\tPN:three", "@PG\tPN:noid"};
    EXPECT_EQ(textOf(b), "@HD\tVN:1.5\tSO:coordinate\n@PG\tID:A\tPN:one\n@PG\tID:A-1-1\tPN:two\n"
                         "@PG\tID:A-1\tPN:three\n");
}

TEST(OutputHeader, LineFormatters)
{
    std::string out;
    formatTagMapLine(out, "RG", {{"SM", "s1"}, {"ID", "rg1"}, {"LB", "lib"}});
    EXPECT_EQ(out, "@RG\tID:rg1\tLB:lib\tSM:s1");
    // The same string is passed again: the formatter replaces its content and adds no newline.
    formatHeaderLine(out, "PG", {{"ID", "x"}, {"CL", "a b"}});
    EXPECT_EQ(out, "@PG\tID:x\tCL:a b");
}
