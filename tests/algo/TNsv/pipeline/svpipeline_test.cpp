// The structural-variant pipeline end to end: `--algo TNsv` on the small
// kit, then the test-only program that calls DetectStructuralVariants on
// its evidence files; the output read back by bcftools and tabix and held
// against the kit's truth. Also the parameter rules on small synthetic
// evidence files, and the aligner's failures and scratch files.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "algo/TNsv/pipeline/alignercommand.h"
#include "algo/TNsv/pipeline/pointmerge.h"
#include "algo/TNsv/pipeline/svpipeline.h"
#include "algo/TNsv/pipeline/svpipelinestate.h"
#include "algo/TNsv/pipeline/svrealign.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "svpointloader.h"
#include "algo/TNsv/tnsvtestkit.h"

namespace {

std::string pipelineProgram()
{
    return std::string(TV_BINARY_DIR) + "/tests/algo/TNsv/pipeline/tool/svpipeline_run";
}

// guardSeconds > 0: a call that hangs ends with status 124 after them.
ChildResult runPipeline(const std::vector<std::string>& args, int guardSeconds = 0)
{
    std::string cmd = guardSeconds > 0 ? "timeout " + std::to_string(guardSeconds) + " " : "";
    cmd += shellQuote(pipelineProgram());
    for (const std::string& a : args)
        cmd += " " + shellQuote(a);
    return runShell(cmd);
}

std::string seedAligner()
{
    return "/usr/bin/python3 " + shellQuote(std::string(TV_SOURCE_DIR) + "/tests/algo/TNsv/pipeline/seed_aligner.py");
}

// `--algo TNsv` over the kit's tumor (and normal unless tumorOnly): the
// evidence prefix.
std::string kitEvidence(const std::string& kit, ScratchDir& dir, bool tumorOnly)
{
    const std::string out = dir.path(tumorOnly ? "to" : "tn");
    std::vector<std::string> args = {"-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/tumor.bam"};
    if (!tumorOnly)
        args.insert(args.end(), {"-i", kit + "/normal.bam"});
    args.insert(args.end(), {"--algo", "TNsv", "--tumor_sample", "TUMOR"});
    if (!tumorOnly)
        args.insert(args.end(), {"--normal_sample", "NORMAL"});
    args.push_back(out);
    const ChildResult r = runDriver(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
}

struct Call {
    std::string contig;
    long pos = 0;
    long end = 0;  // END, or the mate's position of a breakend
    std::string type;
    std::string mateContig;
    std::string filter;
    size_t columns = 0;
};

std::vector<std::string> tabFields(const std::string& line)
{
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
        f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    return f;
}

std::string infoItem(const std::string& info, const std::string& key)
{
    const size_t at = (";" + info).find(";" + key + "=");
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size() + 1;
    return info.substr(from, info.find(';', from) - from);
}

std::vector<Call> readCalls(const std::string& vcf)
{
    std::vector<Call> calls;
    for (const std::string& line : tnsvkit::fileLines(vcf, false)) {
        const std::vector<std::string> f = tabFields(line);
        Call c;
        c.contig = f[0];
        c.pos = std::stol(f[1]);
        c.type = infoItem(f[7], "SVTYPE");
        c.filter = f[6];
        c.columns = f.size();
        c.end = c.pos;
        if (c.type == "BND") {
            const std::string& alt = f[4];
            const size_t colon = alt.find(':');
            size_t open = alt.find_first_of("[]");
            c.mateContig = alt.substr(open + 1, colon - open - 1);
            c.end = std::stol(alt.substr(colon + 1));
        } else if (!infoItem(f[7], "END").empty()) {
            c.end = std::stol(infoItem(f[7], "END"));
        }
        calls.push_back(c);
    }
    return calls;
}

struct TruthEvent {
    std::string contig;
    long pos = 0;
    long end = 0;
    std::string type;
    std::string mateContig;
};

std::vector<TruthEvent> truthEvents(const std::string& vcf)
{
    std::vector<TruthEvent> events;
    for (const std::string& line : splitLines(runCommand(
             "bcftools query -i 'INFO/SVTYPE!=\".\"' -f '%CHROM\\t%POS\\t%INFO/END\\t%INFO/SVTYPE\\t%ALT\\n' " +
             shellQuote(vcf)))) {
        const std::vector<std::string> f = tabFields(line);
        TruthEvent e{f[0], std::stol(f[1]), f[2] == "." ? std::stol(f[1]) : std::stol(f[2]), f[3], ""};
        if (e.type == "BND") {
            const size_t open = f[4].find_first_of("[]"), colon = f[4].find(':');
            e.mateContig = f[4].substr(open + 1, colon - open - 1);
            e.end = std::stol(f[4].substr(colon + 1));
        }
        events.push_back(e);
    }
    return events;
}

bool near(long a, long b, long window = 200)
{
    return std::labs(a - b) <= window;
}

// A call of the event's type (a same-contig breakend pair for DEL and DUP
// with breakends) with both ends within `window` bases.
bool found(const std::vector<Call>& calls, const TruthEvent& e, bool breakends, long window = 200)
{
    for (const Call& c : calls) {
        if (c.contig != e.contig)
            continue;
        const bool ends = near(c.pos, e.pos, window) && near(c.end, e.end, window);
        if (breakends && c.type == "BND" && c.mateContig == e.contig && ends)
            return true;
        if (!breakends && c.type == e.type && ends)
            return true;
    }
    return false;
}

// Whether a call lies at the event: either end near either of the event's.
bool touches(const Call& c, const TruthEvent& e)
{
    const bool first = c.contig == e.contig && (near(c.pos, e.pos) || near(c.pos, e.end));
    const bool mate = e.type == "BND" && c.contig == e.mateContig && near(c.pos, e.end);
    return first || mate;
}

// What every output must be: read silently by bcftools, every REF the base
// of the reference at POS (bcftools norm -c e), indexed for tabix, sorted by
// contig (in reference order), then POS.
void expectWellFormed(const std::string& vcf, const std::string& ref)
{
    const ChildResult view = runShell("bcftools view " + shellQuote(vcf) + " > /dev/null");
    EXPECT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(view.err, "") << vcf;
    const ChildResult norm =
        runShell("bcftools norm -f " + shellQuote(ref) + " -c e " + shellQuote(vcf) + " -o /dev/null");
    EXPECT_EQ(norm.status, 0) << vcf << ": " << norm.err;
    EXPECT_EQ(access((vcf + ".tbi").c_str(), R_OK), 0) << "no index beside " << vcf;
    const std::vector<std::string> order = {"chr1", "chr2", "chr3"};
    const std::vector<Call> calls = readCalls(vcf);
    for (size_t i = 1; i < calls.size(); ++i) {
        const auto a = std::find(order.begin(), order.end(), calls[i - 1].contig) - order.begin();
        const auto b = std::find(order.begin(), order.end(), calls[i].contig) - order.begin();
        EXPECT_TRUE(a < b || (a == b && calls[i - 1].pos <= calls[i].pos))
            << calls[i - 1].contig << ":" << calls[i - 1].pos << " before " << calls[i].contig << ":" << calls[i].pos;
    }
    // Every contig tabix lists answers a region query with its own lines.
    for (const std::string& contig : splitLines(runCommand("tabix -l " + shellQuote(vcf)))) {
        const size_t n = splitLines(runCommand("tabix " + shellQuote(vcf) + " " + contig)).size();
        const size_t expected =
            size_t(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.contig == contig; }));
        EXPECT_EQ(n, expected) << contig;
    }
}

// The kit's tumor/normal pair and the peers the checks read its calls with.
#define REQUIRE_PAIR_KIT(kit)                                                                                          \
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam");                                                                  \
    const std::string kit = kitDir();                                                                                  \
    REQUIRE_PROGRAM("bcftools");                                                                                       \
    REQUIRE_PROGRAM("tabix")

}  // namespace

// The tumor/normal kit: syn_mode 1 calls the somatic deletions and the
// duplication of the truth as DEL and DUP, syn_mode 0 as same-contig
// breakend pairs; no PASS call lies at a germline event, the translocation
// included; the header declares what the records use; pools of 0, 1 and 8
// threads write the same records.
TEST(SVPipelinePool, TumorNormalCallsAgainstTruth)
{
    REQUIRE_PAIR_KIT(kit);
    ScratchDir dir("svpipe");
    const std::string ev = kitEvidence(kit, dir, false);
    std::vector<TruthEvent> somatic;
    for (const TruthEvent& e : truthEvents(kit + "/truth.somatic.vcf.gz"))
        if ((e.type == "DEL" || e.type == "DUP") && e.end - e.pos < 100000)
            somatic.push_back(e);
    ASSERT_GE(somatic.size(), 3u);
    const std::vector<TruthEvent> germline = truthEvents(kit + "/truth.sv.vcf.gz");
    ASSERT_GE(germline.size(), 10u);

    // syn_mode 1; syn_mode 0 with the read-pair clustering writing the
    // breakend pairs, and without it.
    for (const auto& [syn, pairs] : {std::pair<int, int>{1, 0}, {0, 1}, {0, 0}}) {
        std::string first;
        const std::string name = "sv" + std::to_string(syn) + std::to_string(pairs) + "_";
        for (const char* threads : {"0", "1", "8"}) {
            const std::string out = dir.path(name + threads + ".vcf.gz");
            const ChildResult r =
                runPipeline({"-r", kit + "/ref.fa", "-i", kit + "/tumor.bam", "-i", kit + "/normal.bam", "-t", threads,
                             "--syn_mode", std::to_string(syn), "--pairend_mode", std::to_string(pairs),
                             ev + ".data.vcf.gz", ev + ".mat.vcf.gz", out});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find(syn ? "SV detections with DEL INV DUP \n" : "SV detections with FUS \n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("TNsv 3rd stage") != std::string::npos, pairs && !syn) << r.err;
            const std::string body = runCommand("bgzip -dc " + shellQuote(out));
            if (first.empty())
                first = body;
            else
                EXPECT_EQ(body, first) << "pool of " << threads << " threads, syn_mode " << syn;
        }
        const std::string out = dir.path(name + "0.vcf.gz");
        expectWellFormed(out, kit + "/ref.fa");
        const std::vector<Call> calls = readCalls(out);
        for (const TruthEvent& e : somatic)
            EXPECT_TRUE(found(calls, e, syn == 0))
                << "syn_mode " << syn << ": somatic " << e.type << " " << e.contig << ":" << e.pos << "-" << e.end;
        for (const Call& c : calls)
            for (const TruthEvent& e : germline)
                EXPECT_FALSE(c.filter == "PASS" && touches(c, e))
                    << "PASS call " << c.contig << ":" << c.pos << " at germline " << e.type << " " << e.contig << ":"
                    << e.pos;

        const std::vector<std::string> header = tnsvkit::fileLines(out, true);
        const std::string text = runCommand("bgzip -dc " + shellQuote(out) + " | grep '^#'");
        for (const char* id :
             {"CIPOS", "CIEND", "END", "IMPRECISE", "SVTYPE", "SVLEN", "SOMATIC", "VAF", "DPR", "MATEID"})
            EXPECT_NE(text.find(std::string("##INFO=<ID=") + id + ","), std::string::npos) << id;
        for (const char* line : {"##FORMAT=<ID=GT,", "##FORMAT=<ID=AD,Number=R,Type=Integer", "##FILTER=<ID=q30,",
                                 "##contig=<ID=chr1,length=400000>", "##contig=<ID=chr3,length=180000>"})
            EXPECT_NE(text.find(line), std::string::npos) << line;
        for (const char* alt : {"INV", "DUP", "DEL", "BND"}) {
            const bool expected = syn ? std::string(alt) != "BND" : std::string(alt) == "BND";
            EXPECT_EQ(text.find(std::string("##ALT=<ID=") + alt + ",") != std::string::npos, expected) << alt;
        }
        EXPECT_NE(text.find("##ALT=<ID=INS,"), std::string::npos);
        EXPECT_EQ(header.back(), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL");
    }
}

// The tumor-only kit, where the germline events are there to be found: the
// stand-in aligner places the clipped bases that no pass joined, and the
// realignment adds the deletions and the duplication whose two sides the
// passes could not join; every inversion of the truth has its INV line
// within 20 bases at both ends; no
// record lies away from a truth event; without a normal name the records
// have one sample column.
TEST(SVPipelineKit, RealignmentWithTheStandInAligner)
{
    REQUIRE_PAIR_KIT(kit);
    ScratchDir dir("svpipe");
    const std::string ev = kitEvidence(kit, dir, true);
    std::vector<TruthEvent> truth = truthEvents(kit + "/truth.sv.vcf.gz");
    for (const TruthEvent& e : truthEvents(kit + "/truth.somatic.vcf.gz"))
        if (e.end - e.pos < 100000)
            truth.push_back(e);

    std::vector<Call> plain, realigned;
    for (const bool aligner : {false, true}) {
        const std::string out = dir.path(aligner ? "realigned.vcf.gz" : "plain.vcf.gz");
        std::vector<std::string> args = {"-r", kit + "/ref.fa", "--syn_mode", "1", "--normal_sample",
                                         "",   "--list-run-dir"};
        if (aligner)
            args.insert(args.end(), {"--aligner", seedAligner()});
        args.insert(args.end(), {ev + ".data.vcf.gz", ev + ".mat.vcf.gz", out});
        const ChildResult r = runPipeline(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "") << "scratch files left";
        expectWellFormed(out, kit + "/ref.fa");
        (aligner ? realigned : plain) = readCalls(out);
        EXPECT_EQ(tnsvkit::fileLines(out, true).back(), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR");
    }
    for (const Call& c : realigned) {
        EXPECT_EQ(c.columns, 10u) << c.contig << ":" << c.pos;
        bool atTruth = false;
        for (const TruthEvent& e : truth)
            atTruth = atTruth || touches(c, e);
        EXPECT_TRUE(atTruth) << c.type << " " << c.contig << ":" << c.pos << "-" << c.end << " is at no truth event";
    }
    int added = 0;
    for (const TruthEvent& e : truth) {
        // Inversions are joined by the passes, both ends within 20 bases.
        if (e.type == "INV") {
            EXPECT_TRUE(found(plain, e, false, 20)) << "inversion " << e.contig << ":" << e.pos << "-" << e.end;
        }
        if (e.type != "DEL" && e.type != "DUP")
            continue;
        EXPECT_TRUE(found(realigned, e, false)) << e.type << " " << e.contig << ":" << e.pos << "-" << e.end;
        added += found(realigned, e, false) && !found(plain, e, false);
    }
    // The realignment finds four that the passes alone miss (two sides one
    // base apart in their clipped bases, or a side too short to join).
    EXPECT_GE(added, 3);
    EXPECT_GT(realigned.size(), plain.size());
}

// A real aligner (bwa mem, with every secondary alignment) on an index of
// one contig cut from the kit: its header lines, secondary and
// supplementary lines and unmapped reads read back, and the contig's
// events are called as with the stand-in.
TEST(SVPipelineKit, RealignmentWithBwa)
{
    REQUIRE_PAIR_KIT(kit);
    REQUIRE_PROGRAM("bwa");
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir("svpipe");
    const std::string ev = kitEvidence(kit, dir, true);
    const std::string slice = dir.path("chr1.fa");
    runCommand("samtools faidx " + shellQuote(kit + "/ref.fa") + " chr1 > " + shellQuote(slice) +
               " && samtools faidx " + shellQuote(slice) + " && bwa index " + shellQuote(slice) + " 2>/dev/null");
    const std::string sam = dir.path("aligner.sam");
    const std::string out = dir.path("bwa.vcf.gz");
    const ChildResult r = runPipeline({"-r", slice, "--syn_mode", "1", "--normal_sample", "", "--list-run-dir",
                                       "--aligner", "bwa mem -a -t 2 \"$1\" - 2>/dev/null | tee " + shellQuote(sam),
                                       ev + ".data.vcf.gz", ev + ".mat.vcf.gz", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    expectWellFormed(out, slice);
    const std::string flags = runCommand("samtools flagstat " + shellQuote(sam));
    EXPECT_NE(readWhole(sam).find("@SQ\tSN:chr1"), std::string::npos);
    EXPECT_EQ(flags.find(" 0 + 0 secondary"), std::string::npos) << flags;
    EXPECT_EQ(flags.find(" 0 + 0 supplementary"), std::string::npos) << flags;
    EXPECT_GT(std::stoi(runCommand("samtools view -c -f 4 " + shellQuote(sam))), 0) << "no unmapped read";

    const std::vector<Call> calls = readCalls(out);
    for (const TruthEvent& e : truthEvents(kit + "/truth.sv.vcf.gz"))
        if (e.contig == "chr1" && e.type != "BND") {
            EXPECT_TRUE(found(calls, e, false)) << e.type << " " << e.contig << ":" << e.pos << "-" << e.end;
        }
}

namespace {

// A one-contig world for synthetic evidence files: its reference and a
// writer of data files from (position, type, tmapq, rct) rows.
struct Synthetic {
    ScratchDir dir{"svpipeparams"};
    std::string ref;
    std::string empty;  // an empty mate file

    Synthetic()
    {
        ref = dir.path("ref.fa");
        writeRandomReference(ref, "chr1", 300000, 7);
        runCommand("samtools faidx " + shellQuote(ref));
        empty = data("mate", {});
    }

    struct Row {
        long pos;
        char type;
        unsigned tmapq;
        unsigned rct;
    };

    std::string data(const std::string& name, const std::vector<Row>& rows) const
    {
        const std::string path = dir.path(name + ".vcf");
        FILE* f = std::fopen(path.c_str(), "w");
        std::fprintf(f, "##fileformat=VCFv4.1\n##contig=<ID=chr1,length=300000>\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
        for (const Row& r : rows)
            std::fprintf(
                f, "chr1\t%ld\t.\tN\t<BP>\t.\t.\tend=%ld;type=%c;ref=ACGTACGTACGTAC;alt=TTGCA;tmapq=%u;rct=%u;rd=9\n",
                r.pos, r.pos + 1, r.type, r.tmapq, r.rct);
        std::fclose(f);
        runCommand("bgzip -f " + shellQuote(path) + " && tabix -p vcf " + shellQuote(path + ".gz"));
        return path + ".gz";
    }

    ChildResult run(const std::string& dataFile, std::vector<std::string> options) const
    {
        options.insert(options.begin(), {"-r", ref, "--debug", "--pairend_mode", "0"});
        options.insert(options.end(), {dataFile, empty, dir.path("out.vcf.gz")});
        return runPipeline(options);
    }
};

std::string debugLine(const std::string& err, const std::string& start)
{
    const size_t at = err.find(start);
    return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
}

}  // namespace

// The loader's mapping-quality rule, the support tier and the effective
// minimum support, read off the pipeline's debug lines.
TEST(SVPipelineParams, LoadingRulesTable)
{
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    REQUIRE_PROGRAM("samtools");
    Synthetic w;
    // 60/10 is a mean of 6.0, not above the default threshold; 61/10 is.
    // rct 0: infinite with a positive tmapq, not a number with 0.
    const std::string quality =
        w.data("quality", {{1000, 'L', 60, 10}, {3000, 'L', 61, 10}, {5000, 'R', 5, 0}, {7000, 'R', 0, 0}});
    struct Case {
        std::vector<std::string> options;
        std::string line;
    } cases[] = {
        {{}, "With MapQ threshold 6.000000, there are 2 breaking points"},
        {{"--syn_mode", "1"}, "With MapQ threshold -1.000000, there are 4 breaking points"},
        {{"--min_mapQ", "4"}, "With MapQ threshold 4.000000, there are 3 breaking points"},
        {{}, "min_read_support = 3 "},
        {{"--min_read_support", "-999"}, "min_read_support = -999 "},
        {{"--min_read_support", "-1000"}, "min_read_support = 3 "},
        {{"--MaxSVSize", "5000"}, "\tMaxSVSize=5000"},
        {{}, "\tMaxSVSize=2147483647"},
        {{"--syn_mode", "1"}, "\tMaxSVSize=1000000"},
        // The grouping's progress, contig by contig, then the detection's.
        {{"--syn_mode", "1"}, "\rDedup chr1........              \rDetecting                                 "},
    };
    for (const Case& c : cases) {
        const ChildResult r = w.run(quality, c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.line << "\n" << r.err;
    }

    // The read-pair clustering needs the reads: refused before any work.
    const ChildResult noReads = w.run(quality, {"--pairend_mode", "1"});
    EXPECT_EQ(noReads.status, 1) << noReads.err;
    EXPECT_NE(noReads.err.find("needs the tumor and normal reads"), std::string::npos) << noReads.err;
    EXPECT_EQ(noReads.err.find("SV detections"), std::string::npos) << noReads.err;

    EXPECT_EQ(tnsv::supportTier(100000), 3);
    EXPECT_EQ(tnsv::supportTier(100001), 5);
    EXPECT_EQ(tnsv::supportTier(1000001), 7);
    EXPECT_EQ(tnsv::supportTier(1500001), 10);
    EXPECT_EQ(tnsv::supportTier(1800001), 12);
}

// 100001 well-supported points make the support tier 5, 100000 leave it 3
// (no detection pass enabled, so only the load and the tier run).
TEST(SVPipelineParams, SupportTierFromTheLoad)
{
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    REQUIRE_PROGRAM("samtools");
    Synthetic w;
    for (const long n : {100000L, 100001L}) {
        std::vector<Synthetic::Row> rows;
        for (long i = 0; i < n; ++i)
            rows.push_back({1 + 2 * i, 'L', 100, 4});
        const ChildResult r = w.run(w.data("tier" + std::to_string(n), rows), {"--sv_type", "ALL,-DEL,-INV,-DUP,-FUS"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string tier = n > 100000 ? "5" : "3";
        // Four reads each: above the tier 3, not above 5.
        const long above = n > 100000 ? 0 : n;
        EXPECT_EQ(debugLine(r.err, "With default"),
                  "With default min_read_support (3), there are " + std::to_string(n) + " breaking points");
        EXPECT_EQ(debugLine(r.err, "With min_read_support "),
                  "With min_read_support " + tier + ", there are " + std::to_string(above) + " breaking points");
        EXPECT_NE(r.err.find("\rmin_read_support = " + tier + " "), std::string::npos);
    }
}

// An insertion whose two sides' seed windows lie on either side of 100000:
// 12 forward tumor reads with unmapped mates before it, 12 reverse ones
// after it, right-clipped points 300 and 298 bases before 100000 (30 and 15
// clipped bases) and a left-clipped one 295 before. The read-pair step
// pairs it into one INS record whatever the pool: 800 kb of contig shared
// among 1, 2, 4 or 8 threads puts task boundaries at 100000 for some of
// them, and the tallies of the two sides used to meet only inside a task.
// Without the evidence lines of the three reverse reads past 100000 their
// window does nothing, so nine reads are too few, however the work is cut
// (a task whose windows started elsewhere would count them).
struct StraddleCase {
    const char* name;
    bool linesPast;  // evidence lines for the reverse reads past 100000
    bool found;
};

std::string straddleRecords(ScratchDir& dir, const StraddleCase& c, const std::string& threads)
{
    const int length = 800000, at = 100000;
    const std::string ref = dir.path("ref.fa");
    const std::string seq = writeRandomReference(ref, "chr1", length, 11);
    const std::string inserted = "GATTACACCGTAGGCTTAACGTCAGGTTCA";
    std::string tumor, mates;
    for (const bool forward : {true, false})
        for (int i = 0; i < 12; ++i) {
            const int pos1 = at - (forward ? 799 : 249) + 30 * i;
            const std::string name = std::string(forward ? "f" : "r") + std::to_string(i);
            const int flag = forward ? 73 : 89;
            tumor += tnsvkit::samLine(name, flag, "chr1", pos1, 60, "100M", "=", pos1, 0,
                                      seq.substr(size_t(pos1 - 1), 100)) +
                     "\tRG:Z:t\n";
            if (pos1 <= at || c.linesPast)
                mates += "chr1\t" + std::to_string(pos1) + "\t" + name + "\t*\t*\t" + std::to_string(flag) +
                         "\t*\tAR=2;TN=1;OR=" + (forward ? "1" : "0") +
                         ";aprrname=chr1;aprpos=" + std::to_string(pos1 - 1) +
                         ";aprmapq=60;aprend=" + std::to_string(pos1 + 99) + "\n";
        }
    const std::string head = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" + std::to_string(length) + "\n";
    auto bam = [&](const std::string& name, const std::string& sample, const std::string& body) {
        const std::string sam = dir.path(name + ".sam"), out = dir.path(name + ".bam");
        writeWhole(sam, head + "@RG\tID:" + name.substr(0, 1) + "\tSM:" + sample + "\n" + body);
        runCommand("samtools sort -o " + shellQuote(out) + " " + shellQuote(sam) + " && samtools index " +
                   shellQuote(out));
        return out;
    };
    const std::string tumorBam = bam("tumor", "TUMOR", tumor), normalBam = bam("normal", "NORMAL", "");
    const std::string vcfHead = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(length) +
                                ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    auto point = [&](int pos, char type, const std::string& clip) {
        const std::string anchor = type == 'R' ? seq.substr(size_t(pos - 71), 70) : seq.substr(size_t(pos - 1), 70);
        return "chr1\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\tend=" + std::to_string(pos + 1) +
               ";rct=4;type=" + type + ";ref=" + anchor + ";alt=" + clip + ";tmapq=240;rd=30\n";
    };
    auto bgzipped = [&](const std::string& name, const std::string& text) {
        const std::string path = dir.path(name);
        writeWhole(path, text);
        runCommand("bgzip -f " + shellQuote(path) + " && tabix -f -p vcf " + shellQuote(path + ".gz"));
        return path + ".gz";
    };
    const std::string data =
        bgzipped("data.vcf", vcfHead + point(at - 300, 'R', inserted) + point(at - 298, 'R', inserted.substr(0, 15)) +
                                 point(at - 295, 'L', inserted));
    const std::string mate = bgzipped("mate.vcf", vcfHead + mates);
    const std::string out = dir.path("out.vcf.gz");
    const ChildResult r = runPipeline({"-r", ref, "-i", tumorBam, "-i", normalBam, "-t", threads, data, mate, out});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string body = runCommand("bgzip -dc " + shellQuote(out) + " | grep -v '^#' || true");
    if (c.found && threads == "1") {
        const std::vector<std::string> lines = splitLines(body);
        EXPECT_EQ(lines.size(), 1u) << body;
        const std::vector<std::string> f = tabFields(lines.empty() ? "" : lines[0]);
        EXPECT_EQ(f.size() > 7 ? f[0] + ":" + f[1] + " " + f[3] + " " + f[7] : body,
                  "chr1:99699 " + seq.substr(99698, 1) + " SVTYPE=INS;SOMATIC");
    }
    return body;
}

TEST(SVPipelinePool, StraddlingInsertionAtAnyThreadCount)
{
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    REQUIRE_PROGRAM("samtools");
    for (const StraddleCase& c : {StraddleCase{"every read with its line", true, true},
                                  StraddleCase{"three reads without lines", false, false}}) {
        ScratchDir dir("svpipeins");
        const std::string first = straddleRecords(dir, c, "1");
        EXPECT_EQ(first.empty(), !c.found) << c.name << ":\n" << first;
        for (const char* threads : {"2", "4", "8"})
            EXPECT_EQ(straddleRecords(dir, c, threads), first) << c.name << ", " << threads << " threads";
    }
}

// The aligner's script: the reference goes after the command as "$1"
// unless the command places it.
TEST(SVPipelineAligner, ScriptText)
{
    // Whether the command places the reference: "$1" or "${1}", not inside
    // single quotes, not escaped, no digit after it.
    const struct {
        std::string command;
        bool places;
    } placed[] = {
        {"my-aligner --fast", false},
        {"exec bwa mem -t 2 \"$1\" -", true},
        {"bwa mem ${1} -", true},
        {"bwa mem --ref=$1 -", true},
        {"bwa mem \"${1}\"/ -", true},
        {"al.sh | awk '$10 != \"\"'", false},
        {"al.sh | awk \"\\$10 > 0\"", false},
        {"al.sh \"$10\"", false},
        {"echo '$1' | al.sh", false},
        {"al.sh \\$1", false},
        {"al.sh ${10}", false},
        {"al.sh \"'$1'\"", true},
        {"awk '{print}' \"$1\"", true},
    };
    for (const auto& c : placed) {
        EXPECT_EQ(tnsv::commandPlacesReference(c.command), c.places) << c.command;
        EXPECT_EQ(tnsv::alignerScript(c.command), c.places ? c.command : c.command + " \"$1\"") << c.command;
    }
    // Whether a simple command of it runs the reference as its program.
    const struct {
        std::string command;
        bool runs;
    } programs[] = {
        {" \"$1\" -", true},
        {"\"$1\"", true},
        {"exec \"$1\"", true},
        {"$1 x", true},
        {"${1}", true},
        {"env A=1 \"$1\"", true},
        {"nice -n 5 time -p \"$1\"", true},
        {"A=1 B=2 \"$1\" -", true},
        {"bwa mem \"$1\" - 2>/dev/null; \"$1\"", true},
        {"cat | \"$@\"", true},
        {"( \"$1\" )", true},
        // Behind a wrapper, by name or path, with its options and arguments.
        {"timeout 30 \"$1\" -", true},
        {"/usr/bin/env \"$1\"", true},
        {"stdbuf -oL \"$1\"", true},
        {"stdbuf -o L \"$1\"", true},
        {"setsid \"$1\"", true},
        {"taskset -c 0 \"$1\"", true},
        {"taskset 0x1 \"$1\"", true},
        {"ionice -c 3 \"$1\"", true},
        {"ionice -c3 \"$1\"", true},
        {"/usr/bin/time -f %e \"$1\"", true},
        {"timeout -s KILL --kill-after=5 60 nice -n 10 \"$1\"", true},
        {"chrt -b 0 \"$1\"", true},
        {"numactl --cpunodebind=0 -m 0 \"$1\"", true},
        {"nohup \"$1\"", true},
        {"command \"$1\"", true},
        {"exec -a al \"$1\"", true},
        {"env -u X -- \"$1\"", true},
        {"env - \"$1\"", true},
        {"env -i A=1 \"$1\"", true},
        {"env -S \"$1\"", true},
        {"env --split-string \"$1\" -", true},
        // env's -S string split as env splits it (EnvSplitStringReadAsEnvRunsIt
        // holds these against env itself), the reference's path unknown.
        {"env -S \"sh $1\"", true},
        {"env -vS\"$1\"", true},
        {"env --split-string=\"$1\"", true},
        {"env -S \"bwa mem $1 -\"", false},
        // As the script of a shell (no exec bit needed) or its -c string.
        {"sh \"$1\"", true},
        {"bash -e \"$1\"", true},
        {"/bin/sh -o errexit \"$1\"", true},
        {". \"$1\"", true},
        {"source \"$1\"", true},
        {"sh -c \"$1\"", true},
        // A -c string is a command of its own, "$0", "$1" ... bound to the
        // words after it; the other shells, and busybox's, count as sh.
        {"sh -c '. \"$0\"' \"$1\"", true},
        {"sh -c 'exec \"$0\" -' \"$1\"", true},
        {"bash -ec 'nice \"$2\"' sh x \"$1\"", true},
        {"sh -c 'exec \"$@\"' sh \"$1\" -", true},
        {"sh -c 'sh -c \"exec \\\"\\$0\\\"\" \"$0\"' \"$1\"", true},
        {"\"$0\" \"$1\"", true},
        {"sh -c 'exec \"$0\"'", true},
        {"busybox sh \"$1\"", true},
        {"/bin/busybox ash -c '. \"$0\"' \"$1\"", true},
        {"hush \"$1\"", true},
        {"ksh -o errexit \"$1\"", true},
        {"mksh -T - \"$1\"", true},
        {"zsh -f \"$1\"", true},
        {"posh -e \"$1\"", true},
        {"yash --posix -c 'exec \"$0\"' \"$1\"", true},
        {"busybox timeout 5 \"$1\"", true},
        // Without a placeholder the reference comes last.
        {"timeout 30", true},
        {"sh", true},
        {"exec", true},
        {"bwa mem \"$1\" -", false},
        {"exec bwa mem -t 2 \"$1\" -", false},
        {"timeout 60 bwa mem -t 2 \"$1\" -", false},
        {"taskset -c 0 bwa mem \"$1\" -", false},
        {"stdbuf -oL bwa mem \"$1\" -", false},
        {"env -S 'bwa mem' \"$1\" -", false},
        {"sh -c 'exec bwa mem \"$0\" -' \"$1\"", false},
        {"bash -c 'bwa mem -t \"$0\" \"$1\" - | samtools view -h' 4 \"$1\"", false},
        {"sh -c 'exec \"$0\" mem \"$1\" -' bwa \"$1\"", false},
        {"sh -c 'exec bwa mem \"$@\" -' sh -t 2 \"$1\"", false},
        {"sh -c \"$ALIGN\" \"$1\"", false},
        {"busybox sh -c 'exec bwa mem \"$0\" -' \"$1\"", false},
        {"zsh -c 'bwa mem $0 -' \"$1\"", false},
        {"sh -s < \"$1\"", false},
        {"cat \"$1\" | sh", false},
        // A string that starts itself again, many times over, is read only so far.
        {"sh -c 'sh -c \"$0\" \"$0\"; sh -c \"$0\" \"$0\"; sh -c \"$0\" \"$0\"' "
         "'sh -c \"$0\" \"$0\"; sh -c \"$0\" \"$0\"; sh -c \"$0\" \"$0\"'",
         false},
        {"sh ./align.sh", false},
        {"bash -s", false},
        {"bwa mem -", false},
        {"echo \"$1\" >&2; bwa mem \"$1\" -", false},
        {"2>err.txt bwa mem \"$1\" -", false},
        {"'$1' -", false},
        {"\"$10\" -", false},
        {"./\"$1\"", false},
        {"a1", false},
        {"eval \"$1\"", false},
        {"xargs \"$1\"", false},
    };
    for (const auto& c : programs)
        EXPECT_EQ(tnsv::commandRunsReference(c.command), c.runs) << c.command;
    // Every word as sh would see it; those that expand to what cannot be
    // known are left out.
    setenv("HOME", "/users/someone", 1);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    const struct {
        std::string command;
        std::vector<std::string> words;
    } words[] = {
        {"./align.sh 2", {"./align.sh", "2"}},
        {"'./my aligner.sh' 2", {"./my aligner.sh", "2"}},
        {"sh ./align.sh \"$1\" -", {"sh", "./align.sh", "-"}},
        {"cd . && ./align.sh", {"cd", ".", "./align.sh"}},
        {"bwa mem \"$1\" - | ./filter.sh", {"bwa", "mem", "-", "./filter.sh"}},
        {"awk -f f.awk", {"awk", "-f", "f.awk"}},
        {"env -S './align.sh 2' \"$1\"", {"env", "-S", "./align.sh 2", "./align.sh", "2"}},
        {"~/align.sh ~", {"/users/someone/align.sh", "/users/someone"}},
        {"$PWD/align.sh \"${PWD}/x y\"", {here + "/align.sh", here + "/x y"}},
        {"\"$HOME\"/a.sh", {"/users/someone/a.sh"}},
        {"\"$ALIGN\" x `pwd`/a", {"x"}},
        {"2>log ./align.sh <in.fq", {"log", "./align.sh", "in.fq"}},
        // A -c string's words, its "$0" ... as bound.
        {"sh -c './align.sh 2 \"$0\"' \"$1\"", {"sh", "-c", "./align.sh 2 \"$0\"", "./align.sh", "2"}},
        {"bash -c 'cat \"$1\"/in.fq | \"$0\"' ./al.sh d",
         {"bash", "-c", "cat \"$1\"/in.fq | \"$0\"", "./al.sh", "d", "cat", "d/in.fq"}},
    };
    for (const auto& c : words)
        EXPECT_EQ(tnsv::commandFileWords(c.command), c.words) << c.command;
}

// A -c string whose "$0" is itself said eight times over grows eightfold
// with each string it starts, and "$@" of thousands of words said thousands
// of times is millions of words: the reading stops where it would grow past
// its bounds and goes on after it (the reference run last is still found,
// every word of the command still counted once). Read in a child whose data
// may not pass 1 GiB, which the unbounded reading passes at once.
TEST(SVPipelineAligner, CommandThatGrowsAsItIsReadIsReadWithinBounds)
{
    const std::string self = "sh -c \"$0\" \"$0$0$0$0$0$0$0$0\"";
    std::string all, params;
    std::vector<std::string> allWords = {"sh", "-c"};
    for (int i = 0; i < 3000; ++i) {
        all += " \"$@\"";
        params += " w" + std::to_string(i);
    }
    allWords.push_back("x" + all);
    for (int i = 0; i < 3000; ++i)
        allWords.push_back("w" + std::to_string(i));
    allWords.push_back("x");
    const struct {
        std::string command;
        bool runs;
        std::vector<std::string> words;  // checked where given
    } cases[] = {
        {"sh -c '" + self + "' '" + self + "'", false, {}},
        {"sh -c '" + self + "' '" + self + "'; exec \"$1\"", true, {}},
        {"sh -c 'x" + all + "' sh" + params, false, allWords},
        {"sh -c 'x" + all + "' sh" + params + "; \"$1\" -", true, {}},
    };
    const ChildResult r = runInChild([&] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        const struct rlimit limit = {rlim_t(1) << 30, rlim_t(1) << 30};
        if (setrlimit(RLIMIT_DATA, &limit) != 0)
            return 2;
#endif
        int status = 0;
        for (const auto& c : cases) {
            try {
                if (tnsv::commandRunsReference(c.command) != c.runs) {
                    fprintf(stderr, "runs the reference: %d, not %d: %.80s\n", !c.runs, c.runs, c.command.c_str());
                    status = 3;
                }
                const std::vector<std::string> words = tnsv::commandFileWords(c.command);
                if (!c.words.empty() && words != c.words) {
                    fprintf(stderr, "%zu words, not %zu: %.80s\n", words.size(), c.words.size(), c.command.c_str());
                    status = 3;
                }
            } catch (const std::exception& e) {
                fprintf(stderr, "%s: %.80s\n", e.what(), c.command.c_str());
                status = 4;
            }
        }
        return status;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// The reference named by its path, or through a symbolic or a hard link,
// is refused where the command runs it, however the path reaches that
// word; passed on as an argument it is not.
TEST(SVPipelineAligner, ReferenceNamedByItsPath)
{
    ScratchDir dir("svpipe");
    const std::string ref = dir.path("ref.fa");
    writeWhole(ref, ">chr2\nACGT\n");
    writeWhole(dir.path("align.sh"), "exec cat >/dev/null\n");
    ASSERT_EQ(symlink(ref.c_str(), dir.path("soft.fa").c_str()), 0);
    ASSERT_EQ(link(ref.c_str(), dir.path("hard.fa").c_str()), 0);
    const std::string r = shellQuote(ref), soft = shellQuote(dir.path("soft.fa")),
                      hard = shellQuote(dir.path("hard.fa"));
    const struct {
        std::string command;
        bool runs;
    } cases[] = {
        {r, true},
        {soft + " -", true},
        {"timeout 30 " + hard, true},
        {"sh " + soft, true},
        {". " + hard + " x", true},
        {"sh -c 'exec \"$0\"' " + soft, true},
        {"sh -c \"exec \\\"$1\\\" -\"", true},
        {"busybox sh -c " + shellQuote("exec " + r), true},
        {"bwa mem " + soft + " -", false},
        {"sh " + shellQuote(dir.path("align.sh")) + " " + r, false},
        {"sh -c 'exec bwa mem \"$0\" -' \"$1\"", false},
        {"ref.fa", false},  // sh looks for it in PATH
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tnsv::commandRunsReference(c.command, ref), c.runs) << c.command;
        // The reference known by its path only where it is given.
        if (c.command.find("$1") == std::string::npos) {
            EXPECT_FALSE(tnsv::commandRunsReference(c.command)) << c.command;
        }
    }
    EXPECT_THROW(tnsv::runAligner(soft + " -", ref, ref, dir.path("out.sam"), ""), std::invalid_argument);
    // In the reference's own folder: a program without a "/" is looked for
    // in PATH, so "ref.fa" there is not the reference; "./ref.fa" is.
    const ChildResult here = runInChild([&] {
        if (chdir(dir.dir().c_str()) != 0)
            return 2;
        return (tnsv::commandRunsReference("ref.fa", ref) ? 4 : 0) |
               (tnsv::commandRunsReference("./ref.fa", ref) ? 0 : 8);
    });
    EXPECT_EQ(here.status, 0) << "4: ref.fa taken as the reference, 8: ./ref.fa not";
}

// env's -S (--split-string) string is split as env splits it and read with
// the words after it. Each command is run for real as the aligner is (`sh
// -c SCRIPT sh REFERENCE`) in a folder whose reference, with its exec bit,
// is a FASTA that sh would run, making "chr1" and emptying "chr2": the
// reading must say it runs the reference exactly where env and sh did, and
// the aligner refuses those before anything runs. In a folder whose path
// holds a blank, env splits the path itself where no quote keeps it whole.
TEST(SVPipelineAligner, EnvSplitStringReadAsEnvRunsIt)
{
    const struct {
        std::string command;
        bool runs;        // in a plain folder
        bool runsSpaced;  // in "a b"
    } cases[] = {
        {"env -S \"sh $1\"", true, false},
        {"timeout 30 env -S \"sh $1\"", true, false},
        {"env -S\"$1\"", true, false},
        {"env --split-string=\"$1\"", true, false},
        // Quotes of env's own keep the path whole.
        {"env -S \"sh '$1'\"", true, true},
        {"env -S \"sh \\\"$1\\\" -\"", true, true},
        // Options in and around the string, in clusters, by prefix; what
        // env takes as NAME=VALUE.
        {"env -vS\"sh $1\"", true, false},
        {"env --sp \"nice sh $1\"", true, false},
        {"env -S 'sh -e' \"$1\"", true, true},
        {"env -S '-i A=1 sh' \"$1\"", true, true},
        {"env -S -u HOME -S 'nice sh' \"$1\"", true, true},
        {"env -C . --chdir=. -S sh \"$1\"", true, true},
        {"env -S 'sh ${PWD}/ref.fa'", true, true},
        {"env ./x=1 sh \"$1\"", true, true},
        {"env ./x=1 -S sh \"$1\"", false, false},
        {"env - sh \"$1\"", true, true},
        {"env - -i \"$1\"", false, false},
        // "#" at a word's start and "\c" end the string, "\_" splits it.
        {"env -S 'sh # the rest' \"$1\"", true, true},
        {"env -S 'sh\\c rest' \"$1\"", true, true},
        {"env -S 'nice\\_sh' \"$1\"", true, true},
        {"env -S 'sh -c \"exec \\\"\\$0\\\"\"' \"$1\"", true, true},
        // Strings env refuses run nothing.
        {"env -S 'sh $1'", false, false},
        {"env -S 'sh \\q' \"$1\"", false, false},
        {"env -S 'sh \"' \"$1\"", false, false},
        {"env -S 'sh \"\\c\"' \"$1\"", false, false},
        // The reference passed on, never run.
        {"env -S cat", false, false},
        {"env -S \"sh ./align.sh $1\"", false, false},
        {"env -S 'sh -c \"exec cat\"' \"$1\"", false, false},
        {"env -S 'sh \\#' \"$1\"", false, false},
    };
    ScratchDir dir("svenv");
    const std::string fasta = ">chr1\nACGT\n>chr2\nACGT\n";
    for (const std::string& folder : {dir.path("plain"), dir.path("a b")}) {
        const bool spaced = folder.find(' ') != std::string::npos;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
        const std::string ref = folder + "/ref.fa";
        writeWhole(ref, fasta);
        ASSERT_EQ(chmod(ref.c_str(), 0755), 0);
        writeWhole(folder + "/align.sh", "exec cat >/dev/null\n");
        // What the reading says, and that the aligner refuses it, in that
        // folder ("${PWD}").
        const ChildResult read = runInChild([&] {
            if (chdir(folder.c_str()) != 0)
                return 2;
            for (const auto& c : cases) {
                char said = '0';
                if (tnsv::commandRunsReference(c.command, ref)) {
                    said = 'x';
                    try {
                        tnsv::runAligner(c.command, ref, "/dev/null", "/dev/null", "");
                    } catch (const std::invalid_argument& e) {
                        if (std::string(e.what()).find("runs the reference itself") != std::string::npos)
                            said = '1';
                    } catch (const std::exception&) {
                    }
                }
                putchar(said);
            }
            return 0;
        });
        ASSERT_EQ(read.status, 0) << read.err;
        ASSERT_EQ(read.out.size(), std::size(cases)) << read.out;
        for (size_t k = 0; k < std::size(cases); ++k) {
            const auto& c = cases[k];
            writeWhole(folder + "/chr2", "keep\n");
            unlink((folder + "/chr1").c_str());
            const ChildResult r =
                runShell("cd " + shellQuote(folder) + " && /bin/sh -c " + shellQuote(tnsv::alignerScript(c.command)) +
                         " sh " + shellQuote(ref) + " </dev/null >/dev/null 2>&1");
            const bool ran = access((folder + "/chr1").c_str(), F_OK) == 0 || readWhole(folder + "/chr2") != "keep\n";
            const std::string what = c.command + (spaced ? " (in \"a b\")" : "");
            EXPECT_EQ(ran, spaced ? c.runsSpaced : c.runs) << what << ": what env and sh did";
            EXPECT_EQ(read.out[k] != '0', ran) << what << ": the reading";
            EXPECT_NE(read.out[k], 'x') << what << ": not refused";
        }
        EXPECT_EQ(readWhole(ref), fasta);
    }
}

// Success and every kind of aligner failure leave no scratch file (the
// unsorted records, the FASTQ, the SAM, the error text, the scratch
// prefix); a failure ends the call with status 255 and a message naming the
// command, its status and its last messages, or the line of its output that
// cannot be used; no aligner writes no FASTQ.
TEST(SVPipelineAligner, FailuresAndScratchFiles)
{
    REQUIRE_PAIR_KIT(kit);
    ScratchDir dir("svpipe");
    const std::string ev = kitEvidence(kit, dir, true);
    struct Case {
        const char* name;
        std::string command;  // empty: no aligner
        int status;
        std::string message;
        std::string absent = "";  // a text the run must not print
    } cases[] = {
        {"none", "", 0, ""},
        {"stand-in", seedAligner(), 0, ""},
        {"exits 1", "echo first >&2; echo the reason >&2; exit 1", 255,
         "Error in realigning\necho first >&2; echo the reason >&2; exit 1: exit status 1; its last messages:\nfirst\n"
         "the reason\n"},
        {"cannot start", "/no/such/aligner", 255, "Error in realigning\n/no/such/aligner: exit status 127"},
        {"killed", "kill -9 $$", 255, "Error in realigning\nkill -9 $$: killed by signal 9"},
        // Output the read-back cannot use ends the run naming the command
        // and the line, never the scratch SAM alone.
        {"progress line first", "echo 'loading index 10%'; " + seedAligner() + " \"$1\"", 255,
         "Error in realigning\necho 'loading index 10%'; " + seedAligner() +
             " \"$1\": line 1 of its output is not SAM: loading index 10%\n"},
        {"garbage", "printf 'BAM\\1\\0\\0'", 255,
         "Error in realigning\nprintf 'BAM\\1\\0\\0': line 1 of its output is not SAM: BAM"},
        {"other contig names", seedAligner() + " \"$1\" | sed 's/\tchr\\([0-9]\\)\t/\t\\1\t/'", 255,
         ", which the reference lacks: "},
        {"past the contig's end",
         seedAligner() + " \"$1\" | awk -F'\\t' -v OFS='\\t' '!/^@/ && $3 != \"*\" { $4 += 1000000 } 1'", 255,
         "of its output places a read at chr"},
        // An aligner writing without end is stopped at the bound.
        {"endless", "cat >/dev/null; yes '@CO endless'", 255, "its output passed "},
        // A read name the pipeline did not write (another prefix) would
        // drop its call.
        {"unknown prefix", seedAligner() + " \"$1\" | sed 's/^RS_/ZZ_/'", 255,
         " of its output names a read the pipeline did not write: ZZ_"},
        // No record at all: a warning naming the count; the report says it.
        {"writes nothing", "cat >/dev/null", 0, "Warning: the aligner cat >/dev/null mapped none of the "},
        {"header only", "printf '@HD\\tVN:1.6\\n'", 0, "sequences sent, none returned\n"},
        // Every read returned unmapped is the aligner's answer: the report
        // says so, and no warning blames the aligner.
        {"every read unmapped",
         seedAligner() + " \"$1\" | awk -F'\\t' -v OFS='\\t' '!/^@/ { $2 = 4; $3 = \"*\"; $4 = 0 } 1'", 0,
         " returned unmapped\n", "mapped none of the"},
        // A job left in the background holds the output open: the aligner
        // ends with its shell, and the job goes with the group.
        {"background job", "sleep 600 & " + seedAligner() + " \"$1\"", 0, ""},
    };
    for (const Case& c : cases) {
        const std::string scratch = dir.path("scratch");
        writeWhole(scratch, "");
        const std::string out = dir.path("out.vcf.gz");
        std::vector<std::string> args = {"-r",        kit + "/ref.fa", "--syn_mode",    "1",
                                         "--scratch", scratch,         "--list-run-dir"};
        if (!c.command.empty())
            args.insert(args.end(), {"--aligner", c.command});
        args.insert(args.end(), {ev + ".data.vcf.gz", ev + ".mat.vcf.gz", out});
        const ChildResult r = runPipeline(args, 300);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name << ": files left in the run directory";
        EXPECT_NE(access(scratch.c_str(), F_OK), 0) << c.name << ": the scratch prefix is left";
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(r.err.find(c.absent), std::string::npos) << c.name << ": " << r.err;
        }
        if (c.status == 0 && !c.command.empty()) {
            EXPECT_NE(r.err.find("sv realignment: "), std::string::npos) << c.name << ": " << r.err;
        }
        if (c.status == 0) {
            expectWellFormed(out, kit + "/ref.fa");
        }
        if (!c.command.empty()) {
            EXPECT_NE(r.err.find("realigning "), std::string::npos) << c.name << ": " << r.err;
            EXPECT_NE(r.err.find(" sequences with " + c.command + "\n"), std::string::npos) << c.name << ": " << r.err;
        }
        EXPECT_EQ(r.err.find("Wrong line from"), std::string::npos) << c.name << ": " << r.err;
        unlink(out.c_str());
        unlink((out + ".tbi").c_str());
    }
}

// Paths holding blanks, quotes and ";" are arguments, never script text.
TEST(SVPipelineAligner, AwkwardPaths)
{
    REQUIRE_PAIR_KIT(kit);
    ScratchDir dir("svpipe");
    const std::string ev = kitEvidence(kit, dir, true);
    const std::string odd = dir.path("a b'c\";d $(x)");
    runCommand("mkdir -p " + shellQuote(odd));
    for (const char* f : {"ref.fa", "ref.fa.fai"})
        runCommand("cp " + shellQuote(kit + "/" + f) + " " + shellQuote(odd + "/" + f));
    for (const char* f : {".data.vcf.gz", ".data.vcf.gz.tbi", ".mat.vcf.gz", ".mat.vcf.gz.tbi"})
        runCommand("cp " + shellQuote(ev + f) + " " + shellQuote(odd + "/ev" + f));
    const std::string out = odd + "/out; x.vcf.gz";
    const ChildResult r = runPipeline({"-r", odd + "/ref.fa", "--syn_mode", "1", "--aligner", seedAligner(),
                                       "--list-run-dir", odd + "/ev.data.vcf.gz", odd + "/ev.mat.vcf.gz", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    expectWellFormed(out, odd + "/ref.fa");
    EXPECT_GE(readCalls(out).size(), 15u);
}

// A data file cut short ends the call with the reader's error naming it.
TEST(SVPipelineAligner, CutEvidenceFile)
{
    REQUIRE_PAIR_KIT(kit);
    ScratchDir dir("svpipe");
    const std::string ev = kitEvidence(kit, dir, true);
    const std::string cut = dir.path("cut.data.vcf.gz");
    const std::string whole = readWhole(ev + ".data.vcf.gz");
    writeWhole(cut, whole.substr(0, whole.size() / 2));
    runCommand("cp " + shellQuote(ev + ".data.vcf.gz.tbi") + " " + shellQuote(cut + ".tbi"));
    const ChildResult r = runPipeline(
        {"-r", kit + "/ref.fa", "--syn_mode", "1", "--list-run-dir", cut, ev + ".mat.vcf.gz", dir.path("out.vcf.gz")});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find(cut), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// Evidence lines the pipeline cannot take end the call with status 255
// naming the file and the line, before any stage: INFO values that do not
// parse or lie out of range, a sequence that is not bases, an end that is
// not POS + 1, a line given twice (a part merged twice).
TEST(SVPipelineEvidence, MalformedLines)
{
    REQUIRE_PAIR_KIT(kit);
    ScratchDir dir("svpipe");
    const std::string ev = kitEvidence(kit, dir, true);
    struct Case {
        const char* name;
        bool data;           // which file is damaged
        const char* action;  // awk statements run on the first record line
        std::string message;
    } cases[] = {
        {"rct not a number", true, "sub(/;rct=[0-9]+/, \";rct=abc\")", "rct=abc is not a whole number"},
        {"alt not bases", true, "sub(/;alt=[ACGT]+/, \";alt=AC#T\")", "alt=AC#T is not a sequence of bases"},
        {"end before POS", true, "sub(/\\tend=[0-9]+/, \"\\tend=-5\")", "end=-5 is not a whole number"},
        {"data line twice", true, "print", "it repeats an earlier line"},
        {"AR out of range", false, "sub(/AR=[0-9]+/, \"AR=9\")", "AR=9 is not a whole number from 0 to 2"},
        {"aprpos not a number", false, "sub(/aprpos=[0-9]+/, \"aprpos=abc\")", "aprpos=abc is not a whole number"},
        {"mate line twice", false, "print", "it repeats an earlier line"},
    };
    for (const Case& c : cases) {
        const std::string source = ev + (c.data ? ".data.vcf.gz" : ".mat.vcf.gz");
        const std::string damaged = dir.path(std::string("damaged") + (c.data ? ".data" : ".mat") + ".vcf.gz");
        runCommand("zcat " + shellQuote(source) + " | awk '/^#/ { print; next } !done { done = 1; " + c.action +
                   " } { print }' | bgzip > " + shellQuote(damaged) + " && tabix -f -p vcf " + shellQuote(damaged));
        const ChildResult r = runPipeline({"-r", kit + "/ref.fa", "--syn_mode", "1", "--list-run-dir",
                                           c.data ? damaged : ev + ".data.vcf.gz",
                                           c.data ? ev + ".mat.vcf.gz" : damaged, dir.path("out.vcf.gz")});
        EXPECT_EQ(r.status, 255) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(damaged + ", line "), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name << ": files left in the run directory";
    }
}

// The read-back on real candidates: the pipeline's passes over the
// tumor-only evidence of the kit's germline sample, its FASTQ of the
// points and candidates they left, the stand-in aligner's SAM; the point
// hits and the single candidates' positions equal an oracle reading the
// same SAM.
TEST(SVPipelineReadBack, PointAndSingleHitsEqualOracle)
{
    REQUIRE_KIT("ref.fa", "sample.bam");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bgzip");
    ScratchDir dir("svpipe");
    const std::string ev = dir.path("sample");
    const ChildResult run = runDriver({"-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/sample.bam", "--algo", "TNsv",
                                       "--tumor_sample", "NA0001", ev});
    ASSERT_EQ(run.status, 0) << run.err;

    tnsv::SVPipelineState s;
    TNsv::OncoSVAlgoParam params;
    params.syn_mode = 1;
    params.pairend_mode = 0;
    params.MinSVSize = 150;
    params.MaxSVSize = 1000000;
    params.gaptolinit = 20;
    params.minMatchLen = 40;
    params.MinMutLen = 40;
    params.MinReadSupport = 8;
    params.InitMinMutLen = 70;
    params.InitMinReadSupport = 5;
    params.min_read_support_override = -1000;
    params.MaxSVSize_given = params.min_mapQ_given = params.MinSVSize_given = false;
    s.params = &params;
    s.settings = tnsv::effectiveSettings(params);
    svtest::loadDataFile(ev + ".data.vcf.gz", s.points, s.arena, true, 0);
    tnsv::groupAllPoints(s.points, s.groups, s.arena);
    s.out = std::fopen(dir.path("records.vcf").c_str(), "w");
    ASSERT_NE(s.out, nullptr);
    tnsv::runDetectionPasses(s);

    const tnsv::SelectedPointMap selection = tnsv::selectUnreported(s);
    tnsv::RealignHits hits;
    const std::string fq = dir.path("reads.fq"), sam = dir.path("reads.sam");
    const int fd = open(fq.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    tnsv::writeRealignFastq(s, selection, hits, fq, fd);
    runCommand(seedAligner() + " " + shellQuote(kit + "/ref.fa") + " < " + shellQuote(fq) + " > " + shellQuote(sam));

    std::string targets;
    size_t points = 0;
    for (const auto& [contig, selected] : selection)
        for (size_t i = 0; i < selected.size(); ++i, ++points)
            targets += "RS " + contig + " " + std::to_string(i) + " " + std::to_string(selected[i]->position) + "\n";
    for (size_t i = 0; i < s.delDupSingles.size(); ++i)
        targets += "DS " + std::to_string(i) + " " + std::to_string(s.delDupSingles[i].firstPosition) + " " +
                   std::to_string(s.delDupSingles[i].secondPosition) + "\n";
    writeWhole(dir.path("targets.txt"), targets);
    const std::string expected = runCommand(
        "/usr/bin/python3 " + shellQuote(std::string(TV_SOURCE_DIR) + "/tests/algo/TNsv/pipeline/readback_oracle.py") +
        " " + shellQuote(sam) + " " + shellQuote(dir.path("targets.txt")));

    std::vector<tnsv::CoverageFileCache> depth;
    ASSERT_EQ(tnsv::ReadRealignedSam(sam, selection, depth, {}, hits, s.inversionSingles, s.inversionPairs,
                                     s.delDupSingles, s.delDupPairs, int(s.settings.maxSVSize), true),
              0);
    std::string got;
    size_t placed = 0;
    for (const auto& [contig, list] : hits)
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].position != uint32_t(INT32_MAX)) {
                ++placed;
                got += "RS " + contig + " " + std::to_string(i) + " " + list[i].contig + " " +
                       std::to_string(list[i].position) + "\n";
            }
    for (size_t i = 0; i < s.delDupSingles.size(); ++i)
        got += "DS " + std::to_string(i) + " " + std::to_string(s.delDupSingles[i].secondPosition) + "\n";
    EXPECT_EQ(got, expected);
    // Real work: points were selected and placed.
    EXPECT_GE(points, 5u);
    EXPECT_GE(placed, 5u);
}
