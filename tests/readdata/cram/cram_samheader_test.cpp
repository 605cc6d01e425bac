// The SAM header model of the CRAM layer: the order of types in rebuilt
// text, real headers of samtools, Picard and our own outputs, malformed
// lines, and lookups and edits.

#include "readdata/cram/cram_samheader.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/cram/cram_io.h"
#include "readdata/cram/cramkit.h"

namespace {

// Parses SAM header text into a cram_sam_header, rebuilds the text from it and compares what comes
// out with what went in. parse() hands the result to a HeaderPtr, whose deleter releases it at the
// end of the scope, and rebuilt() regenerates the text and copies it out. Small cases pin down the
// order of line types, the error reports, and lookups and edits on the line and tag structures.
// expectFaithfulRebuild() takes whole headers through the same path and then through samtools.
// Rebuilding may move types around, so typeOrder() and sortedLines() serve where the text cannot
// be compared whole.
struct HeaderDeleter {
    void operator()(cram_sam_header* h) const { cram_sam_header_release(h); }
};
using HeaderPtr = std::unique_ptr<cram_sam_header, HeaderDeleter>;

HeaderPtr parse(const std::string& text)
{
    // A failed parse gives an empty pointer, so callers test it before they dereference it.
    return HeaderPtr(cram_sam_header_parse(text.data(), text.size()));
}

std::string rebuilt(cram_sam_header* h)
{
    // Rebuilding comes first so that the text and length read next reflect the current lines. A
    // failure is recorded but does not end the helper, because ASSERT cannot be used in a function
    // that returns a value.
    EXPECT_EQ(cram_sam_header_rebuild(h), 0);
    return std::string(cram_sam_header_text(h), cram_sam_header_length(h));
}

// The type of each line of a text, "HD PG SQ".
std::string typeOrder(const std::string& text)
{
    std::string out;
    // Characters 1 and 2 of a line such as "@SQ" plus its fields are the type. An empty line would
    // make substr throw, so the text must hold none.
    for (const std::string& l : splitLines(text))
        out += (out.empty() ? "" : " ") + l.substr(1, 2);
    return out;
}

TEST(CramSamHeader, RebuildOrderFollowsTheTypeTable)
{
    const struct Case {
        const char* seen;  // types in the order their lines come
        const char* written;
    } cases[] = {
        {"HD SQ RG PG", "HD PG SQ RG"},
        {"HD SQ RG PG CO", "HD PG SQ CO RG"},
        {"HD SQ PG CO", "HD CO SQ PG"},
        {"HD SQ RG", "HD SQ RG"},
        {"HD SQ SQ RG RG", "HD SQ SQ RG RG"},
        {"SQ RG PG", "PG SQ RG"},
        // The fourth line doubles the table even though its type is known.
        {"SQ RG PG PG", "RG SQ PG PG"},
        {"HD SQ HD", "HD SQ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seen);
        std::string text;
        int n = 0;
        std::string seen = c.seen;
        // Types are two letters and a space, hence steps of 3. The running number makes each line
        // unique: "HD SQ RG" becomes VN:1.0, SN:x1 and ID:x2, so an altered or misplaced line
        // shows up.
        for (size_t i = 0; i < seen.size(); i += 3) {
            std::string type = seen.substr(i, 2);
            std::string value = std::to_string(n++);
            if (type == "CO")
                text += "@CO\tcomment " + value + "\n";
            else if (type == "HD")
                text += "@HD\tVN:1." + value + "\n";
            else
                text += "@" + type + "\t" + (type == "SQ" ? "SN" : "ID") + ":x" + value + "\n";
        }
        HeaderPtr h = parse(text);
        ASSERT_TRUE(h);
        std::string out = rebuilt(h.get());
        EXPECT_EQ(typeOrder(out), c.written);
        // Each type keeps its lines in their order; only the first @HD stays.
        std::vector<std::string> in = splitLines(text), got = splitLines(out);
        // Checked from output to input and not the other way, because a repeated @HD is dropped:
        // "HD SQ HD" goes in as three lines and comes out as two.
        for (const std::string& l : got)
            EXPECT_NE(std::find(in.begin(), in.end(), l), in.end()) << l;
        // Compares two truth values, so it also covers the texts without @HD, where both sides are
        // false.
        EXPECT_EQ(got.front().substr(0, 3) == "@HD", in.front().substr(0, 3) == "@HD");
    }
}

TEST(CramSamHeader, TypicalHeaderRebuildsToTheSameText)
{
    const std::string text = "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:2000\n"
                             "@PG\tID:a\tPN:x\n@PG\tID:b\tPP:a\n";
    HeaderPtr h = parse(text);
    ASSERT_TRUE(h);
    // Whole-text equality works because HD, SQ, PG with two SQ and two PG lines keeps its order
    // under the type table; HD, SQ, RG, PG above does not.
    EXPECT_EQ(rebuilt(h.get()), text);
    ASSERT_EQ(h->sq.size(), 2u);
    EXPECT_STREQ(h->sq[1].name, "chr2");
    EXPECT_EQ(h->sq[1].len, 2000);
    ASSERT_EQ(h->pg.size(), 2u);
    // The numeric id is the zero-based position among the @PG lines, not the ID text: "b" is the
    // second, so 1.
    EXPECT_EQ(h->pg[1].id, 1);
}

TEST(CramSamHeader, EmptyAndTypeOnlyLines)
{
    for (const char* text : {"", "@SQ\n", "@SQ\n@RG\n"}) {
        SCOPED_TRACE(text);
        // Length 0 does not stand for empty text. The malformed cases further down are passed the
        // same way and must still be reported, so the parser has to find the end of the string
        // itself.
        HeaderPtr h(cram_sam_header_parse(text, 0));
        ASSERT_TRUE(h);
        EXPECT_EQ(rebuilt(h.get()), "");
        EXPECT_TRUE(h->sq.empty());
        // With a null key and value the lookup asks for the first line of a type. Here it finds
        // none even where the text had a bare "@SQ".
        EXPECT_EQ(cram_sam_header_find_line(h.get(), "SQ", nullptr, nullptr), nullptr);
    }
    HeaderPtr none(cram_sam_header_parse(nullptr, 0));
    ASSERT_TRUE(none);
    EXPECT_EQ(cram_sam_header_length(none.get()), 0u);
}

TEST(CramSamHeader, MalformedLinesFailWithTheirLine)
{
    // Reports count lines from 1 and quote the offending line without its newline. A bare "@SQ"
    // fails here because the text ends without a newline, while "@SQ" followed by one is accepted
    // in the test above.
    const struct Case {
        const char* text;
        const char* report;
    } cases[] = {
        {"@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\nSQ\tSN:b\n", "Header line does not start with '@' at line 3: \"SQ\tSN:b\"\n"},
        {"@HD\tVN:1.6\n\n", "Header line does not start with '@' at line 2: \"\"\n"},
        {"@S\n", "Header line does not have a two character key at line 1: \"@S\"\n"},
        {"@S1\tSN:a\n", "Header line does not have a two character key at line 1: \"@S1\tSN:a\"\n"},
        {"@HD\tVN:1.6\n@SQ", "Missing tab at line 2: \"@SQ\"\n"},
        {"@SQ SN:a\n", "Missing tab at line 1: \"@SQ SN:a\"\n"},
        {"@SQ\tSN:a\t\tLN:1\n", "Malformed key:value pair at line 1: \"@SQ\tSN:a\t\tLN:1\"\n"},
        {"@RG\tID=1\n", "Malformed key:value pair at line 1: \"@RG\tID=1\"\n"},
        {"@RG\tID:1\tSM\n", "Malformed key:value pair at line 1: \"@RG\tID:1\tSM\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Clears the previous case's message, so the comparison below can only see what this parse
        // reported.
        cram_clear_report();
        HeaderPtr h(cram_sam_header_parse(c.text, 0));
        EXPECT_FALSE(h);
        EXPECT_STREQ(cram_last_report(), c.report);
    }
}

TEST(CramSamHeader, CommentsAreKeptVerbatim)
{
    const std::string text = "@HD\tVN:1.6\n@CO\tsome words: with colons\tand a tab\n@CO\t\n@SQ\tSN:a\tLN:5\n";
    HeaderPtr h = parse(text);
    ASSERT_TRUE(h);
    std::string out = rebuilt(h.get());
    // Searched for piece by piece, since the rebuilt order of types need not be that of the input.
    EXPECT_NE(out.find("@CO\tsome words: with colons\tand a tab\n"), std::string::npos) << out;
    EXPECT_NE(out.find("@CO\t\n"), std::string::npos) << out;
    cram_sam_header_line* co = cram_sam_header_find_line(h.get(), "CO", nullptr, nullptr);
    ASSERT_TRUE(co);
    ASSERT_TRUE(co->tag);
    // A comment is held as one tag with everything after the first tab; its inner tab and colons
    // do not split it into further tags.
    EXPECT_STREQ(co->tag->str, "some words: with colons\tand a tab");
    EXPECT_EQ(co->tag->next, nullptr);
}

TEST(CramSamHeader, LookupsAndEdits)
{
    HeaderPtr h = parse("@HD\tVN:1.6\n@SQ\tSN:c1\tLN:10\tAS:one\n@SQ\tSN:c1\tLN:20\n@SQ\tSN:c2\tLN:30\tSN:c3\n"
                        "@RG\tID:r1\tSM:s1\n@RG\tID:r2\tSM:s2\tPL:ILLUMINA\n");
    ASSERT_TRUE(h);
    // Both lines named c1 stay; the name finds the second. A name given
    // twice on one line counts by its last value.
    ASSERT_EQ(h->sq.size(), 3u);
    cram_sam_header_line* c1 = cram_sam_header_find_line(h.get(), "SQ", "SN", "c1");
    ASSERT_TRUE(c1);
    EXPECT_EQ(c1, h->sq[1].line);
    EXPECT_STREQ(h->sq[2].name, "c3");
    EXPECT_EQ(cram_sam_header_find_line(h.get(), "SQ", "SN", "c2"), nullptr);
    EXPECT_EQ(cram_sam_header_find_line(h.get(), "SQ", "AS", "one"), h->sq[0].line);
    EXPECT_EQ(cram_sam_header_find_line(h.get(), "RG", "SM", "s2"), h->rg[1].line);
    // "s" is a prefix of both s1 and s2, so a match needs the whole value.
    EXPECT_EQ(cram_sam_header_find_line(h.get(), "RG", "SM", "s"), nullptr);
    EXPECT_EQ(cram_sam_header_find_line(h.get(), "PG", nullptr, nullptr), nullptr);

    cram_sam_header_tag* before = nullptr;
    // The last argument receives the tag in front of the match. On a miss, as with LB below, it
    // receives the line's last tag, which is where a new one would be linked.
    cram_sam_header_tag* pl = cram_sam_header_find_tag(h.get(), h->rg[1].line, "PL", &before);
    ASSERT_TRUE(pl);
    EXPECT_STREQ(pl->str, "PL:ILLUMINA");
    EXPECT_STREQ(before->str, "SM:s2");
    EXPECT_EQ(cram_sam_header_find_tag(h.get(), h->rg[1].line, "LB", &before), nullptr);
    EXPECT_STREQ(before->str, "PL:ILLUMINA");

    // A third read group is number 2 and comes after the others.
    EXPECT_EQ(cram_sam_header_add_line(h.get(), "RG", "ID", "r3", "SM", "s3", nullptr), 2);
    ASSERT_EQ(h->rg.size(), 3u);
    EXPECT_EQ(cram_sam_header_find_rg(h.get(), "r3"), &h->rg[2]);
    EXPECT_EQ(cram_sam_header_find_rg(h.get(), "r3")->id, 2);
    EXPECT_EQ(cram_sam_header_find_rg(h.get(), "r4"), nullptr);
    // Read without a rebuild, so adding a line must itself bring the text up to date. The tag
    // edits below go through rebuilt() first.
    EXPECT_NE(std::string(cram_sam_header_text(h.get())).find("@RG\tID:r3\tSM:s3\n"), std::string::npos);

    // M5 is appended, then replaced; keys shorter than two are right-aligned.
    cram_sam_header_line* c2 = h->sq[2].line;
    ASSERT_EQ(cram_sam_header_set_tags(h.get(), c2, "M5", "aa", nullptr), 0);
    ASSERT_EQ(cram_sam_header_set_tags(h.get(), c2, "M5", "bb", "X", "1", nullptr), 0);
    std::string out = rebuilt(h.get());
    // Replacing M5 keeps its place and leaves no "aa" behind; the one-letter key X gains a leading
    // space.
    EXPECT_NE(out.find("@SQ\tSN:c2\tLN:30\tSN:c3\tM5:bb\t X:1\n"), std::string::npos) << out;
    std::vector<std::string> lines = splitLines(out);
    // The first @RG line must still be r1, which shows that the added r3 did not go in front of
    // the older read groups.
    auto firstRg =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("@RG", 0) == 0; });
    ASSERT_NE(firstRg, lines.end());
    EXPECT_EQ(*firstRg, "@RG\tID:r1\tSM:s1");
}

// Sorted lines of a text, for comparing the multiset of lines.
std::vector<std::string> sortedLines(const std::string& text)
{
    std::vector<std::string> v = splitLines(text);
    std::sort(v.begin(), v.end());
    return v;
}

void expectFaithfulRebuild(const std::string& text, const std::string& what)
{
    SCOPED_TRACE(what);
    // Without this, a command that printed nothing would compare empty with empty and pass.
    ASSERT_FALSE(text.empty());
    HeaderPtr h = parse(text);
    ASSERT_TRUE(h) << cram_last_report();
    std::string out = rebuilt(h.get());
    EXPECT_EQ(sortedLines(out), sortedLines(text));
    ASSERT_EQ(out.rfind("@HD", 0) == 0, text.rfind("@HD", 0) == 0);
    // samtools takes a SAM made with the rebuilt header.
    ScratchDir d;
    writeWhole(d.path("h.sam"), out);
    // --no-PG stops samtools from adding its own @PG line, which would make an exact comparison
    // fail.
    EXPECT_EQ(cramkit::sh("samtools view --no-PG -H " + d.path("h.sam")), out);
}

TEST(CramSamHeader, RealHeadersRebuildToTheSameLines)
{
    std::vector<std::string> files;
    for (const cramkit::KitFile& f : cramkit::files())
        files.push_back(cramkit::path(f.name));
    files.push_back(cramkit::committed("picard_main.cram"));
    files.push_back(cramkit::committed("picard_qual.cram"));
    if (kitCasesHere({"sample.cram"}))
        files.push_back(cramkit::dataSmall("sample.cram"));
    for (const std::string& f : files)
        expectFaithfulRebuild(cramkit::sh("samtools view --no-PG -H " + f), f);

    // Comments with spaces and colons, and 50,000 @SQ lines.
    std::string big = "@HD\tVN:1.6\tSO:coordinate\n";
    // Contig i has length 1000 + i, so the last line is contig_49999 with LN:50999.
    for (int i = 0; i < 50000; i++)
        big += "@SQ\tSN:contig_" + std::to_string(i) + "\tLN:" + std::to_string(1000 + i) + "\n";
    big += "@RG\tID:a\tSM:b\tPL:ILLUMINA\n@PG\tID:p\tPN:prog\tCL:prog -x 1\n@CO\tfree text: a b:c\n";
    expectFaithfulRebuild(big, "generated");
    // Parsed again because the helper above releases its own header on return.
    HeaderPtr h = parse(big);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sq.size(), 50000u);
    EXPECT_EQ(cram_sam_header_find_line(h.get(), "SQ", "SN", "contig_49999"), h->sq[49999].line);
}

TEST(CramSamHeader, ReadWriterOutputHeaderRebuildsToTheSameLines)
{
    REQUIRE_KIT("ref.fa", "sample.bam");
    std::string bam = cramkit::dataSmall("sample.bam");
    const char* driver = std::getenv("TV_DRIVER");
    if (!driver)
        GTEST_SKIP() << "TV_DRIVER is not set (run under ctest)";
    ScratchDir d;
    std::string out = d.path("out.bam");
    // The output is produced by the driver at run time, so the header parsed below is one the
    // program writes today and not a stored sample.
    cramkit::sh(std::string(driver) + " -r " + cramkit::dataSmall("ref.fa") + " -i " + bam +
                " --interval chr1:1-1000 --algo ReadWriter " + out + " 2>&1");
    expectFaithfulRebuild(cramkit::sh("samtools view --no-PG -H " + out), "ReadWriter output");
}

}  // namespace
