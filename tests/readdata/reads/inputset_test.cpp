// Header merge of several inputs, with BAM fixtures made by samtools.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/peers.h"
#include "common/shell.h"
#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/inputset.h"
#include "readdata/bam/outputheader.h"
#include "readdata/reads/read.h"
#include "readdata/scratchfiles.h"

namespace {

// Both samA and samB carry this same line, so the merged set must end up with one @PG line, not
// two.
const char* const kPg = "@PG\tID:bwa\tPN:bwa\tVN:0.7\n";

// The scratch folder with the input files and the handles open on them. handles[i] borrows from
// owned[i], so i is the input number throughout. dir is declared first and therefore destroyed
// last, after the handles on its files.
struct Inputs {
    ScratchDir dir;
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;

    // Each SAM text becomes in<i>.bam through samtools.
    explicit Inputs(const std::vector<std::string>& sams)
    {
        for (size_t i = 0; i < sams.size(); ++i) {
            std::string sam = dir.path("in" + std::to_string(i) + ".sam");
            std::string bam = dir.path("in" + std::to_string(i) + ".bam");
            writeWhole(sam, sams[i]);
            int status = 0;
            // Without --no-PG samtools would add a @PG line of its own to each header, and the
            // merged @PG lines would no longer be the one the test counts.
            runCommand("samtools view --no-PG -b -o '" + bam + "' '" + sam + "' 2>&1", &status);
            // A constructor can't use ASSERT_EQ, which returns from the function, so a failed
            // conversion is recorded here and the constructor goes on.
            EXPECT_EQ(status, 0) << sams[i];
            FAHandle* ref = nullptr;
            owned.emplace_back(openAlignmentFile(bam, ref, false));
            handles.push_back(owned.back().get());
        }
    }
    std::string path(int i) const { return handles[i]->path; }
};

// Runs the merge; returns what it printed, and the exception text in *error.
std::string mergeCapturing(InputSet& set, const std::vector<BAMHandle*>& handles, std::string* error)
{
    // Only std::runtime_error is caught, and both the normal and the refused merge reach the end
    // of the capture. *error is written only on a refusal, so callers must pass an empty string to
    // recognise success.
    testing::internal::CaptureStderr();
    try {
        mergeInputHeaders(set, handles);
    } catch (const std::runtime_error& e) {
        *error = e.what();
    }
    return testing::internal::GetCapturedStderr();
}

// Input 0: chr1 and chr2, one read group, and a read r2 without an RG tag for the lookup that must
// fail.
std::string samA()
{
    return std::string("@HD\tVN:1.6\tSO:coordinate\n"
                       "@SQ\tSN:chr1\tLN:1000\tM5:aaaa\n"
                       "@SQ\tSN:chr2\tLN:500\n"
                       "@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\tLB:lib1\n") +
           kPg + "@CO\tfirst input\n" +
           "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:rg1\n"
           "r2\t0\tchr2\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n";
}

// Input 1 overlaps input 0 in chr2 and in an identical rg1, and adds chr3 and rg2. Its chr2 line
// has an AS tag that input 0 lacks, and r4 names rg9, which no @RG line declares.
std::string samB()
{
    return std::string("@HD\tVN:1.6\tSO:coordinate\n"
                       "@SQ\tSN:chr2\tLN:500\tAS:build\n"
                       "@SQ\tSN:chr3\tLN:300\n"
                       "@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\tLB:lib1\n"
                       "@RG\tID:rg2\tSM:s2\tPU:unit7\tCN:centre\n") +
           kPg +
           "r3\t0\tchr2\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:rg2\n"
           "r4\t0\tchr3\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:rg9\n";
}

// Makes reference contigs from name and length pairs. The names passed in are string literals, so
// the pointers stay valid as long as the program runs.
std::vector<Contig> reference(const std::vector<std::pair<const char*, uint32_t>>& list)
{
    std::vector<Contig> out;
    for (const auto& c : list)
        out.push_back(Contig{c.first, 0, c.second});
    return out;
}

}  // namespace

TEST(InputSet, MergesContigsReadGroupsAndLines)
{
    Inputs in({samA(), samB()});
    InputSet set;
    std::string error;
    std::string printed = mergeCapturing(set, in.handles, &error);
    ASSERT_EQ(error, "") << printed;
    EXPECT_EQ(printed, "");

    ASSERT_EQ(set.contigs.size(), 3u);
    EXPECT_STREQ(set.contigs[0].name, "chr1");
    EXPECT_STREQ(set.contigs[1].name, "chr2");
    EXPECT_STREQ(set.contigs[2].name, "chr3");
    EXPECT_EQ(set.contigs[2].length, 300u);
    // Indexed by input, then by merged contig; the value is the contig's number in that input, or
    // -1. Input 0 has chr1 and chr2 as 0 and 1 and no chr3; input 1 has no chr1, and chr2 and chr3
    // are its 0 and 1.
    EXPECT_EQ(set.contigToInput[0], (std::vector<int32>{0, 1, -1}));
    EXPECT_EQ(set.contigToInput[1], (std::vector<int32>{-1, 0, 1}));
    // This table goes by the input's own numbering instead: contig 1 of input 1 is chr3, which is
    // 2 in the merged order.
    EXPECT_STREQ(set.inputContigNames[1][1], "chr3");
    EXPECT_EQ(set.getContigIndex("chr3"), 2);
    EXPECT_EQ(set.getContigIndex("chrX"), -1);
    EXPECT_EQ(set.getContigIndex(nullptr), -1);

    // Equal read groups of two inputs stay two records with one @RG line.
    ASSERT_EQ(set.readGroups.size(), 3u);
    EXPECT_EQ(set.rgLines.size(), 2u);
    // Read groups stand in input order: rg1 of input 0, rg1 of input 1, then rg2 of input 1.
    const InputReadGroup& second = set.readGroups[2];
    EXPECT_STREQ(second.ID, "rg2");
    EXPECT_STREQ(second.SM, "s2");
    EXPECT_EQ(second.sampleIndex, 1);
    EXPECT_STREQ(second.PU, "unit7");
    EXPECT_STREQ(second.CN, "centre");
    // rg2 has no PL tag, and an absent tag is a null pointer, not an empty text.
    EXPECT_EQ(second.PL, nullptr);
    EXPECT_STREQ(set.readGroups[1].PL, "ILLUMINA");
    EXPECT_EQ(set.readGroups[1].sampleIndex, 0);
    // Three read groups but two samples: both rg1 records share s1 at index 0, and rg2 has s2 at
    // index 1.
    EXPECT_EQ(set.samples.size(), 2u);
    EXPECT_EQ(set.pgLines.size(), 1u);
    EXPECT_EQ(set.coLines, (std::vector<std::string>{"@CO\tfirst input"}));
    // Only input 1 gives AS for chr2, so the merged line has gained a tag that the first input's
    // line didn't have.
    EXPECT_EQ(set.sqLines.at("chr2").tags.at("AS"), "build");
    EXPECT_EQ(set.sqM5.at("chr1"), "aaaa");

    OutputHeaderSource source;
    set.fillOutputHeaderSource(source);
    EXPECT_EQ(source.contigs.size(), 3u);
    EXPECT_EQ(source.rgLines.size(), 2u);

    // A copy keeps valid texts after its source is gone.
    std::unique_ptr<InputSet> original(new InputSet(set));
    // The source is on the heap so that it can be destroyed while the copy lives on; texts still
    // pointing into it would then dangle.
    InputSet copy(*original);
    original.reset();
    EXPECT_STREQ(copy.contigs[2].name, "chr3");
    EXPECT_STREQ(copy.readGroups[2].ID, "rg2");
    EXPECT_STREQ(copy.readGroups[0].SM, "s1");
    EXPECT_STREQ(copy.readGroups[0].LB, "lib1");
    // Each read group points back to its set. Copying that pointer as it is would leave it aimed
    // at the destroyed original.
    EXPECT_EQ(copy.readGroups[0].owner, &copy);
    EXPECT_STREQ(inputSetContigName(&copy.readGroups[0], 1), "chr2");

    // Reference contigs no input has are left out.
    EXPECT_EQ(checkContigsAgainstReference(set, reference({{"chrM", 16}, {"chr1", 1000}, {"chr2", 500}, {"chr3", 300}}),
                                           "ref.fa"),
              0);
    // chrM is first in the reference but takes no slot. Had it taken one, this row would have four
    // entries and begin with two -1s.
    EXPECT_EQ(set.contigToInput[1], (std::vector<int32>{-1, 0, 1}));

    // Records find their read groups, per input.
    BamRecord* r = nullptr;
    // r starts null, is passed again to each later read from either handle, and is freed once at
    // the end. The first record of input 1 is r3, in rg2.
    ASSERT_GT(in.handles[1]->readRecord(&r), 0);
    EXPECT_EQ(lookupReadGroup(set, *r, 1), &set.readGroups[2]);
    // The next record is r4 with the undeclared rg9. Returning at all is the failure here, hence
    // the ADD_FAILURE after the call.
    ASSERT_GT(in.handles[1]->readRecord(&r), 0);
    try {
        lookupReadGroup(set, *r, 1);
        ADD_FAILURE() << "unknown read group accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Read r4 from " + in.path(1) + " has a readgroup rg9 not present"),
                  std::string::npos)
            << e.what();
    }
    // Nothing has been read from input 0 yet, so the first read passes over r1 and the second
    // gives r2, the one without an RG tag.
    ASSERT_GT(in.handles[0]->readRecord(&r), 0);
    ASSERT_GT(in.handles[0]->readRecord(&r), 0);
    try {
        lookupReadGroup(set, *r, 0);
        ADD_FAILURE() << "read without read group accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Read r2 from " + in.path(0) + " has no readgroup"), std::string::npos)
            << e.what();
    }
    freeBamRecord(r);
}

TEST(InputSet, ReferenceCheckReordersOrReports)
{
    Inputs in({samA(), samB()});
    InputSet set;
    std::string error;
    mergeCapturing(set, in.handles, &error);
    ASSERT_EQ(error, "");

    // Missing or resized contigs: one message naming the first, the files
    // and how many more; nothing changed.
    testing::internal::CaptureStderr();
    // Two contigs are wrong: chr2 has 500 bases against 501, and chr3 is missing. The message
    // describes chr2, the first in merged order, with input 0 as its file, and counts chr3 as the
    // one more.
    EXPECT_EQ(checkContigsAgainstReference(set, reference({{"chr1", 1000}, {"chr2", 501}}), "ref.fa"), -1);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "Error: Contig chr2 has different size in the bam files than in the reference\n(500 bases in "
                       "bam file " +
                           in.path(0) +
                           ", 501 in reference ref.fa)\n1 more contig of the bam files missing or "
                           "of another size\n");
    testing::internal::CaptureStderr();
    // With chr2 right again only chr3 is left, so there is no line counting more, and the file
    // named is input 1, the only one that has chr3.
    EXPECT_EQ(checkContigsAgainstReference(set, reference({{"chr1", 1000}, {"chr2", 500}}), "ref.fa"), -1);
    printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "Error: Contig chr3 from the bam files is not present in the reference\n(bam file " +
                           in.path(1) + ", reference ref.fa)\n");
    EXPECT_STREQ(set.contigs[0].name, "chr1");

    // Reference order chr3, chr2, chr1: both inputs step back once.
    testing::internal::CaptureStderr();
    // All contigs are present with the right lengths, so the -1 is for their order alone.
    EXPECT_EQ(checkContigsAgainstReference(set, reference({{"chr3", 300}, {"chr2", 500}, {"chr1", 1000}}), "ref.fa"),
              -1);
    printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "Contigs in bam file " + in.path(0) +
                           " are not in the same order as the reference contigs. The input bam file need be sorted in "
                           "the reference order.\n(so are the contigs of " +
                           in.path(1) + ")\n");
    // Unlike the two refusals above, this one does change the set: its contigs now follow the
    // reference, and the name lookup and the input maps have moved with them.
    EXPECT_STREQ(set.contigs[0].name, "chr3");
    EXPECT_EQ(set.getContigIndex("chr1"), 2);
    // In the new order chr3, chr2, chr1, input 0 has none, 1 and 0. The numbers that aren't -1 go
    // down, which is the step back that the message reports.
    EXPECT_EQ(set.contigToInput[0], (std::vector<int32>{-1, 1, 0}));
}

// Every problem of every header is in one message, in the order found, and
// nothing else is printed.
TEST(InputSet, EveryProblemIsInOneMessage)
{
    const std::string hd = "@HD\tVN:1.6\tSO:coordinate\n";
    const std::string rg = "@RG\tID:rg1\tSM:s1\n";
    // The command adds SM:NAME only to @RG lines that have no SM, puts the edited header on a copy
    // of the file, removes the temporary header and indexes the copy. The doubled backslashes
    // leave \t in the text for sed to read as a tab.
    const std::string kNoSample = "Give its read groups their sample (each @RG line without SM gets SM:NAME): "
                                  "samtools view -H %0 | sed '/^@RG/{/\\tSM:/!s/$/\\tSM:NAME/}' > %D/in0.header.sam && "
                                  "samtools reheader %D/in0.header.sam %0 > %D/in0.sm.bam && rm %D/in0.header.sam && "
                                  "samtools index %D/in0.sm.bam\n";
    // hints has a default, so a case whose problems bring no advice just leaves it out.
    struct Case {
        const char* what;
        std::string first, second;
        std::string problems;  // %0 / %1 stand for the input paths, %D for their folder
        // The lines after the message that say what to do, once per kind.
        std::string hints = "";
    } cases[] = {
        {"conflicting contig length", hd + "@SQ\tSN:chr1\tLN:100\n" + rg, hd + "@SQ\tSN:chr1\tLN:200\n" + rg,
         "Incompatible contig length (chr1) among input BAM files\n100 bases in %0, 200 in %1"},
        {"unsorted and no read group", "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:100\n",
         "@SQ\tSN:chr1\tLN:100\n" + rg,
         "BAM file %0 is not sorted by coordinate\nThere is no readgroup (@RG) in BAM file %0\nThe header line (@HD) "
         "is missing in BAM file %1",
         "Sort it by coordinate, then index the sorted file: samtools sort -o %D/in0.sorted.bam %0 && samtools "
         "index %D/in0.sorted.bam\nGive it a read group with its sample: samtools addreplacerg -r 'ID:rg1' -r "
         "'SM:NAME' -o %D/in0.rg.bam %0 && samtools index %D/in0.rg.bam\n"},
        {"read group conflicts and no SM", hd + "@SQ\tSN:chr1\tLN:100\n" + rg + "@RG\tID:rg2\n",
         hd + "@SQ\tSN:chr1\tLN:100\n@RG\tID:rg1\tSM:other\n",
         "Readgroup rg2 from BAM file %0 has no SM tag\nReadgroup rg1 with different attributes is present in "
         "multiple bam files:  %0, %1.",
         kNoSample},
        {"M5 and AH disagree", hd + "@SQ\tSN:chr1\tLN:100\tM5:aa\tAH:*\n" + rg,
         hd + "@SQ\tSN:chr1\tLN:100\tM5:bb\n" + rg,
         "BAM file %1 @SQ SN:chr1 M5:bb does not match M5:aa from previous input files\nInconsistent AH tag in @SQ "
         "lines for SN:chr1 in the input headers"},
        {"many read groups without SM",
         hd + "@SQ\tSN:chr1\tLN:100\n@RG\tID:a\n@RG\tID:b\n@RG\tID:c\n@RG\tID:d\n"
              "@RG\tID:e\n@RG\tID:f\n@RG\tID:g\n@RG\tID:h\n@RG\tID:i\n@RG\tID:j\n",
         hd + "@SQ\tSN:chr1\tLN:100\n" + rg,
         "Readgroup a from BAM file %0 has no SM tag\nReadgroup b from BAM file %0 has no SM tag\nReadgroup c from "
         "BAM file %0 has no SM tag\nReadgroup d from BAM file %0 has no SM tag\nReadgroup e from BAM file %0 has no "
         "SM tag\nReadgroup f from BAM file %0 has no SM tag\nReadgroup g from BAM file %0 has no SM tag\nReadgroup "
         "h from BAM file %0 has no SM tag\n(and 2 more problems)",
         kNoSample},
    };
    // Each case gets new files and a new set, so nothing carries over. In the last one ten read
    // groups lack SM: eight are listed, the other two are only counted, and the hint still comes
    // once.
    for (const Case& c : cases) {
        Inputs in({c.first, c.second});
        InputSet set;
        std::string error;
        std::string printed = mergeCapturing(set, in.handles, &error);
        // The problems get their closing line feed here, while each hint brings its own.
        std::string expected = "Error: Invalid input BAM files\n" + c.problems + "\n" + c.hints;
        for (int i = 0; i < 2; ++i) {
            std::string key = "%" + std::to_string(i);
            // The search starts from the beginning after each replacement, so it ends only if the
            // path put in doesn't contain the key itself.
            for (size_t at; (at = expected.find(key)) != std::string::npos;)
                expected.replace(at, key.size(), in.path(i));
        }
        // The slash belongs to the key because dir.path("") already ends in one: %D/in0.rg.bam
        // becomes the folder's path followed by in0.rg.bam.
        for (size_t at; (at = expected.find("%D/")) != std::string::npos;)
            expected.replace(at, 3, in.dir.path(""));
        EXPECT_EQ(error, expected) << c.what;
        EXPECT_EQ(printed, "") << c.what;
        if (std::string(c.what) == "conflicting contig length") {
            // The refused merge leaves the set partly filled: chr1 has the 200 bases of the second
            // input, not the 100 of the first.
            EXPECT_EQ(set.contigs[0].length, 200u);
        }
    }
}

// A name holding a line feed stays on its line in every line of a refusal
// ("\x0a"), and each command after it, pasted as printed, makes the new file
// it names, with every read and its index, which the inputs' readers then
// take: samtools writes its own command line, the name's line feed too,
// into the @PG line of a header it writes, so those commands leave it out.
TEST(InputSet, CommandsForANameWithALineFeedRunAsPrinted)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir;
    // Makes a BAM file with two reads, both carrying `tag`, and returns its path. The name holds a
    // line feed, so it needs shellQuote, and --no-PG keeps the command line with that name out of
    // the header.
    const auto bam = [&](const std::string& name, const std::string& order, const std::string& rg,
                         const std::string& tag) {
        // Each call overwrites this file, which is needed only until samtools has converted it.
        const std::string sam = dir.path("in.sam");
        writeWhole(sam, "@HD\tVN:1.6\tSO:" + order + "\n@SQ\tSN:chr1\tLN:1000\n" + rg +
                            "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII" + tag +
                            "\nr2\t0\tchr1\t20\t60\t4M\t*\t0\t0\tACGT\tIIII" + tag + "\n");
        runCommand("samtools view --no-PG -b -o " + shellQuote(dir.path(name)) + " " + shellQuote(sam));
        return dir.path(name);
    };
    // One fault per file: the wrong sort order, no read group at all, and a read group without a
    // sample.
    const std::string byName = bam("by\nname.bam", "queryname", "@RG\tID:rg1\tSM:s1\n", "\tRG:Z:rg1");
    const std::string noGroup = bam("no\ngroup.bam", "coordinate", "", "");
    const std::string noSample = bam("no\nsample.bam", "coordinate", "@RG\tID:rg1\n", "\tRG:Z:rg1");
    // No index can be made for a file sorted by name: its order, then the
    // sort; the header merge's refusal, then a read group and a sample.
    std::string text;
    FAHandle* reference = nullptr;
    try {
        // If the file were accepted, the unique_ptr would free the handle and text would stay
        // empty, so the searches below would fail.
        std::unique_ptr<BAMHandle>(openAlignmentFile(byName, reference, true));
    } catch (const std::invalid_argument& e) {
        text = e.what();
    }
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;
    for (const std::string& path : {noGroup, noSample}) {
        // These two have no index yet and are opened with false; the files made by the commands
        // are indexed and opened with true.
        owned.emplace_back(openAlignmentFile(path, reference, false));
        handles.push_back(owned.back().get());
    }
    InputSet set;
    std::string error;
    EXPECT_EQ(mergeCapturing(set, handles, &error), "");
    // Both refusals go into one text, so the searches below needn't know which of them a line came
    // from.
    text += error;
    const std::string folder = dir.path("");
    // The doubled backslash makes \x0a four visible characters. Each line must be found between
    // two line feeds, so a raw one inside the name would break the match.
    for (const std::string& line : {"BAM file " + folder + "by\\x0aname.bam is not sorted by coordinate",
                                    "There is no readgroup (@RG) in BAM file " + folder + "no\\x0agroup.bam",
                                    "Readgroup rg1 from BAM file " + folder + "no\\x0asample.bam has no SM tag"})
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in:\n" << text;
    struct Fix {
        const char* lead;  // the hint's words before its command
        std::string made;  // the file the command makes
    } fixes[] = {
        {"Sort it by coordinate, then index the sorted file: ", dir.path("by\nname.sorted.bam")},
        {"Give it a read group with its sample: ", dir.path("no\ngroup.rg.bam")},
        {"Give its read groups their sample (each @RG line without SM gets SM:NAME): ", dir.path("no\nsample.sm.bam")},
    };
    std::vector<std::unique_ptr<BAMHandle>> made;
    // The order matters: made[1] and made[2], the files given a read group and a sample, are
    // merged below.
    for (const Fix& f : fixes) {
        const size_t at = text.find(std::string("\n") + f.lead);
        ASSERT_NE(at, std::string::npos) << f.lead << " in:\n" << text;
        // The 1 skips the line feed matched before the hint. The command runs from there to the
        // next line feed, so one written raw inside it would cut it short and the run would fail.
        const size_t from = at + 1 + strlen(f.lead);
        const std::string command = text.substr(from, text.find('\n', from) - from);
        runCommand(command);
        // Both reads, r1 and r2, must have come through the command.
        EXPECT_EQ(runCommand("samtools view -c " + shellQuote(f.made)), "2\n") << command;
        made.emplace_back(openAlignmentFile(f.made, reference, true));
    }
    // The read group and the sample given are one: the two files merge.
    InputSet fixed;
    // Still holds the earlier refusal, and a merge that succeeds doesn't touch it.
    error.clear();
    EXPECT_EQ(mergeCapturing(fixed, {made[1].get(), made[2].get()}, &error), "");
    EXPECT_EQ(error, "");
    // Both commands ran with the word NAME left as printed, and both files have the read group ID
    // rg1, so the two agree instead of conflicting and share one sample.
    ASSERT_EQ(fixed.samples.size(), 1u);
    EXPECT_STREQ(fixed.samples[0], "NAME");
}
