// The split writer on parts written like an engine's, the split-group
// configuration and its checks, and the header helpers of the base.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vcalgo/variantcallalgo.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/vcf/vcfsplitwriter.h"

namespace {

// Checks how records are split by sample group, how the group configuration is read, and how the
// calling base fills its header, keys, options and statistics. SplitAlgo is a base object whose
// engine is null, so the tests call the base's methods directly and no caller runs. SplitOutput
// holds the shared state: a scratch folder, a three-sample header, two groups and the open writer.
// Records go from record() through append(), where a clone writes a part file that is then
// appended to the main writer. The main writer has to be closed before dataOf() or the
// command-line tools read the results.
class SplitAlgo : public VariantCallAlgo {
public:
    explicit SplitAlgo(AlgoSettings* s) : VariantCallAlgo(s, "TestCaller") {}
    Algo::Engine* createEngine(EngineContext*) override { return nullptr; }
};

// With -f, zcat passes plain text through unchanged, so this works on compressed and plain outputs
// alike; grep then leaves the data lines in file order.
std::string dataOf(const std::string& file)
{
    return runCommand("zcat -f " + file + " | grep -v '^#'");
}

// One record as an engine builds it; the texts it borrows are literals.
VCFRecord record(const char* chrom, unsigned pos, const char* ref, const char* alt, const char* info,
                 const std::vector<std::string>& gts)
{
    VCFRecord r;
    r.chrom = chrom;
    // pos is 0-based and end is exclusive: "ACG" at 99 gets end 102 and is printed at POS 100.
    r.pos = pos;
    r.ref = Allele(ref, (int32_t)strlen(ref));
    r.end = pos + r.ref.length;
    r.alts.push_back(Allele(alt, (int32_t)strlen(alt)));
    r.qual = 50;
    // A null info leaves the record without INFO, an empty text gives DP alone, and a text
    // starting with "END=" gives DP and END.
    if (info) {
        r.addInfo("DP", "%s", "30");
        if (strstr(info, "END=")) {
            r.addInfo("END", "%s", info + 4);
            // The text after "END=" is a 1-based inclusive position, which is the same number as
            // the 0-based exclusive end: END=500 gives 500.
            r.end = (unsigned)atoi(info + 4);
        }
    }
    for (size_t s = 0; s < gts.size(); ++s) {
        std::string name = "S" + std::to_string(s + 1);
        r.addFormat(name.c_str(), "GT", "%s", gts[s].c_str());
        // Depth is ten times the sample number, so S1, S2 and S3 carry 10, 20 and 30 and a column
        // that lands in the wrong file shows up in the text.
        r.addFormat(name.c_str(), "DP", "%d", (int)(10 * (s + 1)));
    }
    return r;
}

// Opens a split output with S1 and S3 in one group and S2 in the other, so the first group is not
// a run of neighbouring columns. Settings come before algo because algo is built from their
// address.
struct SplitOutput {
    ScratchDir tmp;
    AlgoSettings settings;
    SplitAlgo algo{&settings};
    VCFWriter* main = nullptr;
    std::string a, b;

    SplitOutput()
    {
        for (const char* s : {"S1", "S2", "S3"})
            algo.header.addSample(s);
        algo.header.addItem("contig", "chr1", "length", "100000", (const char*)nullptr);
        algo.header.addItem("contig", "chr2", "length", "100000", (const char*)nullptr);
        a = tmp.path("a.vcf.gz");
        b = tmp.path("b.vcf.gz");
        algo.splitGroups[a] = {"S1", "S3"};
        algo.splitGroups[b] = {"S2"};
        IndexOptions o;
        o.format = "vcf";
        main = algo.openOutput("TestCaller", tmp.path("main.vcf.gz"), algo.splitGroups, algo.header, o);
        // openOutput adds the RECID line to this header, so writing the header any earlier would
        // leave that line out of the files.
        main->writeHeader(algo.header);
    }
    // The fixture owns whatever main points to at the end; a test that swaps the writer must
    // delete the old one and store the new one here.
    ~SplitOutput() { delete main; }

    // A shard part of the records, appended like the merger thread does.
    void append(const std::vector<VCFRecord>& recs, int shard)
    {
        VCFWriter* clone = main->clone();
        std::string part = tmp.path("part" + std::to_string(shard) + ".vcf.gz");
        clone->open(part);
        // The contig is taken from the first record, so recs must not be empty and must all lie on
        // one contig.
        clone->beginContig(recs[0].chrom.c_str());
        for (const VCFRecord& r : recs)
            ASSERT_TRUE(clone->writeRecord(r, algo.header.samples));
        GVCFWriter::Result res;
        res.head.start = res.head.end = recs[0].pos;
        // The same res is passed on to appendTempFile, and the part is closed first so that its
        // whole content is on disk when the main writer reads it.
        clone->endContig(&res);
        clone->close();
        delete clone;
        main->appendTempFile(&res, part.c_str());
    }
};

TEST(VCFSplitWriter, SitesFileAndOneFilePerGroup)
{
    SplitOutput o;
    VCFSplitWriter* w = dynamic_cast<VCFSplitWriter*>(o.main);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->groupPaths, (std::vector<std::string>{o.a, o.b}));
    // One entry per header sample, holding the index of its group's file. S1 and S3 go to file 0
    // and S2 to file 1; the flag marks the last sample of each group, so S3 and S2 have it and S1
    // does not.
    EXPECT_EQ(w->sampleToChild,
              (std::vector<int32_t>{0, 1 | VCFSplitWriter::kLastInGroup, 0 | VCFSplitWriter::kLastInGroup}));
    o.append({record("chr1", 99, "ACG", "A", nullptr, {"0/1", "1/1", "0/0"}),
              record("chr1", 199, "A", "G", "END=500", {"0/0", "0/1", "1/1"})},
             0);
    o.append({record("chr2", 9, "C", "T", "", {"0/1", "0/0", "0/1"})}, 1);
    o.main->close();

    // RECID leads INFO and keeps counting over the two parts, 0 and 1 from the first and 2 from
    // the second, instead of starting again at 0.
    EXPECT_EQ(dataOf(o.tmp.path("main.vcf.gz")), "chr1\t100\t.\tACG\tA\t50.00\t.\tRECID=0\n"
                                                 "chr1\t200\t.\tA\tG\t50.00\t.\tRECID=1;DP=30;END=500\n"
                                                 "chr2\t10\t.\tC\tT\t50.00\t.\tRECID=2;DP=30\n");
    // The group files repeat just CHROM, POS and RECID of the site; depths 10 and 30 show that the
    // columns are those of S1 and S3.
    EXPECT_EQ(dataOf(o.a), "chr1\t100\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t0/1:10\t0/0:30\n"
                           "chr1\t200\t.\t.\t.\t.\t.\tRECID=1\tGT:DP\t0/0:10\t1/1:30\n"
                           "chr2\t10\t.\t.\t.\t.\t.\tRECID=2\tGT:DP\t0/1:10\t0/1:30\n");
    EXPECT_EQ(dataOf(o.b), "chr1\t100\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t1/1:20\n"
                           "chr1\t200\t.\t.\t.\t.\t.\tRECID=1\tGT:DP\t0/1:20\n"
                           "chr2\t10\t.\t.\t.\t.\t.\tRECID=2\tGT:DP\t0/0:20\n");
    EXPECT_EQ(runCommand("bcftools query -l " + o.a), "S1\nS3\n");
    EXPECT_EQ(runCommand("bcftools query -l " + o.b), "S2\n");
    std::string mainHeader = runCommand("zcat " + o.tmp.path("main.vcf.gz") + " | grep '^#CHROM'");
    EXPECT_EQ(mainHeader, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    // The deletion spans [99, 102) and the END record [199, 500). Tabix
    // reads a child's span from its own columns (REF "."), so the children
    // are queried at their positions.
    std::string m = o.tmp.path("main.vcf.gz");
    // The 0-based span [99, 102) covers positions 100 to 102, so a query at 102 finds the deletion
    // and one at 103 does not. The END record is probed in the same way at 500 and 501.
    EXPECT_EQ(runCommand("tabix " + m + " chr1:102-102 | cut -f2"), "100\n");
    EXPECT_EQ(runCommand("tabix " + m + " chr1:103-103 | cut -f2"), "");
    EXPECT_EQ(runCommand("tabix " + m + " chr1:500-500 | cut -f2"), "200\n");
    EXPECT_EQ(runCommand("tabix " + m + " chr1:501-501 | cut -f2"), "");
    for (const std::string& f : {m, o.a, o.b}) {
        EXPECT_EQ(runCommand("tabix " + f + " chr1:100-100 | cut -f2"), "100\n") << f;
        EXPECT_EQ(runCommand("tabix " + f + " chr1:200-200 | cut -f2"), "200\n") << f;
        EXPECT_EQ(runCommand("tabix " + f + " chr2:1-100 | cut -f2"), "10\n") << f;
    }
}

TEST(VCFSplitWriter, CorruptedPartLines)
{
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"chr1\n", "TestCaller: corrupted temp file, no POS column at record 0\n"},
        {"chr1\tx\tA\n", "TestCaller: corrupted temp file, invalid POS column at record 0\n"},
        {"chr1\t12 \tA\n", "TestCaller: corrupted temp file, invalid POS column at record 0\n"},
    };
    // Each case gets a fresh fixture. The third one has a blank after the digits of POS, so a
    // number that does not reach up to the tab counts as invalid too.
    for (const Case& c : cases) {
        SplitOutput o;
        std::string part = o.tmp.path("bad.vcf");
        {
            // The inner block closes the stream, so the text is flushed before appendTempFile
            // opens the part.
            std::ofstream f(part);
            f << c.text;
        }
        // A plain part needs a plain output.
        delete o.main;
        IndexOptions opts;
        opts.format = "vcf";
        // The fixture's own openOutput has already put RECID into this header; it is taken out so
        // that the second call starts without it.
        o.algo.header.removeInfo("RECID");
        o.main = o.algo.openOutput("TestCaller", o.tmp.path("main.vcf"), o.algo.splitGroups, o.algo.header, opts);
        GVCFWriter::Result res;
        res.head.start = res.head.end = 1;
        // No clone wrote this part, so its contig index is built by hand: one interval from 0 to 1
        // whose data ends at the length of the text, 5 bytes for the first case.
        res.ci = o.main->index->newContigIndex("chr1");
        res.ci->init(0);
        res.ci->add(0, 1, (int64)strlen(c.text));
        res.ci->finish();
        // The precise cause goes to stderr while the exception carries a general text, so both are
        // checked. The capture is ended after the catch, on the path with an exception and on the
        // one without.
        testing::internal::CaptureStderr();
        try {
            o.main->appendTempFile(&res, part.c_str());
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("TestCaller: Error splitting output"), std::string::npos);
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// The stream closes on return, so the text is on disk by the time the caller uses the path.
std::string writeFile(const ScratchDir& t, const std::string& name, const std::string& text)
{
    std::ofstream f(t.path(name));
    f << text;
    return t.path(name);
}

TEST(SplitConfig, GroupsFromTheFile)
{
    ScratchDir t;
    AlgoSettings settings;
    SplitAlgo algo(&settings);
    // A line starting with a tab continues the group above it, so S3 joins g1. Empty fields and
    // blank lines are skipped, a repeated name adds to its group, a carriage return stays part of
    // the sample name, and g3 is kept with no samples.
    std::string p = writeFile(t, "cfg.txt",
                              "# comment\tX\n"
                              "g1\tS1\t\tS2\t\n"
                              "\tS3\n"
                              "\n"
                              "g2\tS4\n"
                              "g1\tS5\r\n"
                              "g3\n");
    algo.loadSplitConfig(p.c_str());
    std::map<std::string, std::vector<std::string>> expect = {
        {"g1", {"S1", "S2", "S3", "S5\r"}}, {"g2", {"S4"}}, {"g3", {}}};
    EXPECT_EQ(algo.splitGroups, expect);
}

TEST(SplitConfig, GroupMapAgainstTheHeaderSamples)
{
    ScratchDir t;
    AlgoSettings settings;
    SplitAlgo algo(&settings);
    for (const char* s : {"A", "B", "C", "D"})
        algo.header.addSample(s);
    // Both groups list their samples against header order. The last-in-group flag still falls on D
    // and C, the highest header index of each group, and not on A and B, which are listed last.
    algo.splitGroups[t.path("x.vcf")] = {"D", "A"};
    algo.splitGroups[t.path("y.vcf")] = {"C", "B"};
    IndexOptions o;
    VCFWriter* w = algo.openOutput("TestCaller", t.path("out.vcf"), algo.splitGroups, algo.header, o);
    VCFSplitWriter* s = dynamic_cast<VCFSplitWriter*>(w);
    ASSERT_TRUE(s);
    // Columns in file order: x has D (3) and A (0); y has C (2) and B (1).
    EXPECT_EQ(s->sampleToChild,
              (std::vector<int32_t>{0, 1, 1 | VCFSplitWriter::kLastInGroup, 0 | VCFSplitWriter::kLastInGroup}));
    const char *n, *ty, *d;
    EXPECT_TRUE(algo.header.getInfo("RECID", n, ty, d));
    EXPECT_STREQ(d, "\"ID to link records split by sample\"");
    w->close();
    delete w;

    // Partial outputs are never split.
    o.partial = true;
    w = algo.openOutput("TestCaller", t.path("part.vcf"), algo.splitGroups, algo.header, o);
    EXPECT_FALSE(dynamic_cast<VCFSplitWriter*>(w));
    EXPECT_TRUE(dynamic_cast<GVCFWriter*>(w));
    w->close();
    delete w;
}

TEST(VariantCallAlgoHeader, AssemblyGuessedFromTheReferencePath)
{
    struct Case {
        const char* path;
        const char* assembly;
    } cases[] = {
        {"/ref/GRCh38.fa", "hg38"},
        {"/ref/human_g1k_v37.fa", "b37"},
        {"/data/hg19.fa", "hg19"},
        {"/data/hs37d5.fa", "unknown"},
        {"b36.fasta", "b36"},
        {"ucsc.hg18.fa", "hg18"},
        {"Homo_sapiens_assembly38.fasta", "unknown"},
        {"hg38.fa", "hg38"},
    };
    // A bare 37 or 38 in the name is not enough: hs37d5 and assembly38 stay unknown, while GRCh38
    // and hg38 both give hg38.
    for (const Case& c : cases)
        EXPECT_STREQ(VariantCallAlgo::guessAssembly(c.path), c.assembly) << c.path;
}

TEST(VariantCallAlgoHeader, AnnotationWords)
{
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::vector<std::string> removed;   // default keys no longer enabled
        std::vector<std::string> onlyInfo;  // when set: exactly these INFO keys
    } cases[] = {
        {{"none"}, true, {}, {""}},       {{"!AC", "!AN"}, true, {"AC", "AN"}, {}}, {{"none", "DP"}, true, {}, {"DP"}},
        {{"DP", "none"}, true, {}, {""}}, {{"", "QD", ""}, true, {}, {}},           {{"NOPE"}, false, {}, {}},
        {{"!NOPE"}, false, {}, {}},
    };
    // Words are applied in order on top of the default keys: "none" then "DP" leaves DP, "DP" then
    // "none" leaves nothing. An onlyInfo of one empty string means that no INFO key may remain,
    // since an empty list turns that check off.
    for (const Case& c : cases) {
        AlgoSettings settings;
        SplitAlgo algo(&settings);
        // Makes sure that the defaults are present, otherwise the checks for removed keys would
        // pass without anything being removed.
        ASSERT_TRUE(algo.infoKeys.count("AC"));
        ASSERT_TRUE(algo.infoKeys.count("ExcessHet"));
        testing::internal::CaptureStderr();
        bool ok = true;
        try {
            algo.parseAnnotations(c.words);
        } catch (const std::invalid_argument& e) {
            ok = false;
            EXPECT_STREQ(e.what(), "TestCaller: unknown annotations");
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.words[0];
        if (!ok) {
            EXPECT_NE(err.find("TestCaller: unknown annotation NOPE\n"), std::string::npos) << err;
        }
        for (const std::string& k : c.removed)
            EXPECT_FALSE(algo.infoKeys.count(k)) << k;
        if (!c.onlyInfo.empty()) {
            std::set<std::string> expect;
            for (const std::string& k : c.onlyInfo)
                if (!k.empty())
                    expect.insert(k);
            EXPECT_EQ(algo.infoKeys, expect);
            // "none" clears the FORMAT keys as well, and naming DP after it brings back just the
            // INFO key.
            EXPECT_TRUE(algo.formatKeys.empty());
        }
    }
}

TEST(VariantCallAlgoHeader, CommandLineLine)
{
    AlgoSettings settings;
    settings.cmdLine = "driver -t 4";
    SplitAlgo algo(&settings);
    char a0[] = "TestCaller", a1[] = "out.vcf";
    char* argv[] = {a0, a1};
    algo.setCommandLine(2, argv);
    algo.setCommandLine(2, argv);  // the same ID is replaced, not repeated
    std::string h = algo.header.toString();
    size_t at = h.find("##TarvesimCommandLine.TestCaller=<ID=TestCaller,Version=\"Tarvesim ");
    ASSERT_NE(at, std::string::npos) << h;
    EXPECT_EQ(h.find("##TarvesimCommandLine", at + 1), std::string::npos);
    std::string line = h.substr(at, h.find('\n', at) - at);
    size_t date = line.find(",Date=\"");
    ASSERT_NE(date, std::string::npos);
    // Seven characters, from the comma to the opening quote, precede the 20 of a stamp like
    // 2000-01-01T00:00:00Z; the rest of the line therefore starts at date + 27.
    std::string stamp = line.substr(date + 7, 20);
    EXPECT_EQ(stamp.size(), 20u);
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], 'Z');
    EXPECT_EQ(line.substr(date + 27), "\",CommandLine=\"driver -t 4 --algo TestCaller out.vcf\">");
}

TEST(VariantCallAlgoHeader, NumericOptionsAreWholeFiniteNumbers)
{
    AlgoSettings settings;
    SplitAlgo algo(&settings);
    EXPECT_EQ(algo.parseNumberOption("call_conf", "10"), 10);
    EXPECT_EQ(algo.parseNumberOption("call_conf", "-2.5e1"), -25);
    // Text that strtod alone would take, such as leading blanks, "nan" or "inf", is refused too,
    // as is 1e999, which overflows a double. For the empty text the message ends in the blank
    // after the option's name.
    for (const char* bad : {"", "x", "10x", " 10 ", "nan", "inf", "-inf", "1e999"}) {
        try {
            algo.parseNumberOption("emit_conf", bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("TestCaller: invalid emit_conf ") + bad);
        }
    }
}

TEST(VariantCallAlgoHeader, StatisticsOfAPlainRun)
{
    ScratchDir t;
    AlgoSettings settings;
    SplitAlgo algo(&settings);
    algo.outputPath = writeFile(t, "out.vcf", "12345");
    StatsMap stats;
    algo.addStats(stats);
    // count comes before the lookup with brackets, which would itself create the key. Without
    // partial files the key is there with an empty list.
    EXPECT_TRUE(stats.count("input file size"));
    EXPECT_TRUE(stats["input file size"].empty());
    EXPECT_EQ(stats["output file size"], std::vector<std::string>{"5"});
}

}  // namespace
