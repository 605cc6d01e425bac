// DOZUzerad's set-up: options and their errors, the input list, the checks
// of the input headers and the merged header, on gVCF cohorts made by
// gvcf_cohort.py.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vcall/dozuzerad/dozuzerad.h"
#include "base/coop/threadcoop.h"
#include "driver/driverchild.h"
#include "readdata/reference/fahandle.h"
#include "algo/vcall/vcalltestkit.h"
#include "readdata/scratchfiles.h"

namespace {

// Splits at newlines. A final newline adds no empty element, so the size of the result is the
// number of lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// A cohort of gvcf_cohort.py in dir; extra are its options.
void cohort(const ScratchDir& dir, const std::string& extra)
{
    // The tests rely on the script leaving ref.fa, the file list and one S<i>.g.vcf.gz per sample
    // in dir.
    shellOutput("/usr/bin/python3 " + sourcePath("tests/algo/vcall/dozuzerad/gvcf_cohort.py") + " " + dir.path("") +
                " " + extra);
}

// The header without the command-line lines (ours and bcftools').
std::string header(const std::string& vcf)
{
    // Command-line lines differ between runs with other thread counts or output names, so they
    // would make otherwise equal headers compare unequal.
    return shellOutput("bcftools view -h " + vcf + " | grep -v '^##TarvesimCommandLine\\|^##bcftools_'");
}

// Finds the IDs of one header category by matching the start of each line and cutting at the first
// comma: for ##INFO=<ID=DP,Number=1 the prefix has 11 characters and the comma is at 13, which
// leaves the two of DP. A set holds an ID once, so count() tells presence, not repetition.
std::set<std::string> ids(const std::string& hdr, const std::string& category)
{
    std::set<std::string> out;
    const std::string head = "##" + category + "=<ID=";
    for (const std::string& l : lines(hdr))
        if (l.compare(0, head.size(), head) == 0)
            out.insert(l.substr(head.size(), l.find(',') - head.size()));
    return out;
}

TEST(DOZUzerad, ChunksAndPloidiesOfGenotypeTexts)
{
    // Sizes differ by one at the most, with the larger chunks first: 101 on 8 gives 12 each and 5
    // left over, hence five of 13 and three of 12. With more chunks than items the last ones are
    // empty.
    struct Case {
        size_t n, chunks;
        std::vector<size_t> sizes;
    } cases[] = {
        {7, 3, {3, 2, 2}},
        {2, 4, {1, 1, 0, 0}},
        {9, 3, {3, 3, 3}},
        {0, 2, {0, 0}},
        {101, 8, {13, 13, 13, 13, 13, 12, 12, 12}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chunkSizes(c.n, c.chunks), c.sizes) << c.n << " on " << c.chunks;
    // Ploidy is the number of / and | separators plus one, whether or not the alleles are called:
    // 0/0/1 has two separators and gives 3, a lone dot gives 1.
    for (auto gt : std::vector<std::pair<std::string, int>>{{"0/0/1", 3}, {"0|1", 2}, {"1", 1}, {".", 1}, {"./.", 2}})
        EXPECT_EQ(genotypePloidy(gt.first.data(), gt.first.size()), gt.second) << gt.first;
}

// The algorithm in-process: ploidies from each file's first GT, and the same
// samples, maps and ploidies with and without a pool.
TEST(DOZUzerad, PloidiesAndSampleMapsFromTheHeaders)
{
    ScratchDir dir;
    cohort(dir, "--samples 5 --ploidy 3,2,1 --length 1500 --phased --empty 4");
    FAHandle ref(dir.path("ref.fa").c_str());
    std::vector<std::string> order;
    // Out of numeric order on purpose: samples, maps and ploidies must follow the order of the
    // arguments, not that of the names.
    for (int i : {2, 0, 1, 3, 4})
        order.push_back(dir.path("S" + std::to_string(i) + ".g.vcf.gz"));
    // Constructs the algorithm directly rather than through the driver, merges the headers and
    // returns the ploidies, so that the runs with and without a pool are held to the same expected
    // values.
    auto run = [&](thread_coop* pool) {
        AlgoSettings s;
        s.ref = &ref;
        s.pool = pool;
        std::vector<std::string> args = {"DOZUzerad", dir.path("out.vcf.gz")};
        args.insert(args.end(), order.begin(), order.end());
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must not change or go away while
        // argv is in use.
        for (std::string& a : args)
            argv.push_back(&a[0]);
        // optind is global state of getopt and outlives a parse; without the reset, the second run
        // could start scanning where the first one stopped.
        optind = 1;
        std::unique_ptr<DOZUzerad> d(new DOZUzerad(&s, static_cast<int>(argv.size()), argv.data()));
        d->mergeVCFHeaders();
        std::vector<int> flat = d->ploidies;
        EXPECT_EQ(d->header.samples, (std::vector<std::string>{"S2", "S0", "S1", "S3", "S4"}));
        // Each input has a single sample, so its map is one entry: the file's own place in the
        // input order.
        for (size_t i = 0; i < d->sampleMaps.size(); ++i)
            EXPECT_EQ(d->sampleMaps[i], std::vector<int>{static_cast<int>(i)});
        return flat;
    };
    // S0 3, S1 2, S2 1, S3 3 (cycling), S4 without data lines 2.
    const std::vector<int> want = {1, 3, 2, 3, 2};
    EXPECT_EQ(run(nullptr), want);
    thread_coop pool;
    // Shared with the workers by reference, so it has to outlive them; it is set before the first
    // one starts.
    std::atomic<int> running(1);
    for (int k = 0; k < 3; ++k)
        pool.startThread([&pool, &running] { poolWorkerLoop(&pool, running); });
    EXPECT_EQ(run(&pool), want);
    // The flag is cleared before the wake so that woken workers see it and leave their loop; join
    // comes last because it waits for them.
    running = 0;
    pool.wake();
    pool.join();
}

TEST(DOZUzerad, MergedHeaderHoldsTheSamplesAndKnownKeys)
{
    ScratchDir dir;
    cohort(dir, "--samples 4 --ploidy 1,2,3 --length 2000");
    const std::string ref = dir.path("ref.fa");
    // Holds the header of the run with one thread, which the runs with 3 and 8 threads must repeat
    // exactly.
    std::string base;
    for (const char* t : {"1", "3", "8"}) {
        SCOPED_TRACE(t);
        std::string out = dir.path(std::string("t") + t + ".vcf.gz");
        // -v, positional inputs after the output, and the rest from standard input.
        writeWhole(dir.path("rest"), dir.path("S2.g.vcf.gz") + "\r\n" + dir.path("S3.g.vcf.gz") + "\n");
        // The four inputs arrive in three ways: S0 by -v, S1 after the output, S2 and S3 through
        // "-" from standard input. The samples must come out in that order. S2's line ends in
        // CRLF, so the carriage return must not become part of the path.
        DriverRun r = driver(dir,
                             {"-t", t, "-r", ref, "--algo", "DOZUzerad", "-v", dir.path("S0.g.vcf.gz"), out,
                              dir.path("S1.g.vcf.gz"), "-"},
                             dir.path("rest"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shellOutput("bcftools query -l " + out), "S0\nS1\nS2\nS3\n");
        std::string h = header(out);
        if (base.empty())
            base = h;
        EXPECT_EQ(h, base);
    }
    // GVCFBlock lines, the NON_REF allele and END describe the reference blocks of the inputs, and
    // the merged header must not carry them over.
    EXPECT_EQ(base.find("GVCFBlock"), std::string::npos) << base;
    EXPECT_EQ(ids(base, "ALT").count("NON_REF"), 0u);
    std::set<std::string> info = ids(base, "INFO"), format = ids(base, "FORMAT");
    EXPECT_EQ(info.count("END"), 0u);
    // The raw sums become their values; a key the registry does not know
    // keeps its input line, since its records carry the inputs' median.
    for (const char* k : {"AC", "AF", "AN", "DP", "MQ", "MQRankSum", "ReadPosRankSum", "AS_MQ", "QD", "XUNKNOWN"})
        EXPECT_EQ(info.count(k), 1u) << k << "\n" << base;
    for (const char* k : {"RAW_MQ", "AS_RAW_MQ", "END"})
        EXPECT_EQ(info.count(k), 0u) << k << "\n" << base;
    for (const char* k : {"GT", "GQ", "PL"})
        EXPECT_EQ(format.count(k), 1u) << k;
    // --annotation comes last: it drops and adds keys.
    std::string out = dir.path("annotated.vcf.gz");
    // The leading ! removes MQRankSum, which the default header above does hold; QD, named without
    // a mark, must be there.
    DriverRun r = driver(dir, {"-r", ref, "--algo", "DOZUzerad", "--annotation", "!MQRankSum,QD", out,
                               dir.path("S0.g.vcf.gz"), dir.path("S1.g.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    info = ids(header(out), "INFO");
    EXPECT_EQ(info.count("MQRankSum"), 0u);
    EXPECT_EQ(info.count("QD"), 1u);
    EXPECT_EQ(shellOutput("bcftools query -l " + out), "S0\nS1\n");
}

TEST(DOZUzerad, RepeatedInputsAndSampleNames)
{
    ScratchDir dir;
    cohort(dir, "--samples 2 --length 800");
    const std::string ref = dir.path("ref.fa"), a = dir.path("S0.g.vcf.gz"), b = dir.path("S1.g.vcf.gz");
    DriverRun r = driver(dir, {"-r", ref, "--algo", "DOZUzerad", dir.path("o.vcf.gz"), a, b, a});
    EXPECT_NE(r.status, 0);
    const std::string warning = "Warning: DOZUzerad: input file " + a + " specified more than once";
    // The first and the last occurrence coincide only if the warning is not repeated, and the next
    // check rules out that it is absent: together they ask for exactly one.
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DOZUzerad: sample name S0 in " + a + " is a duplicate"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DOZUzerad: Duplicate sample names"), std::string::npos) << r.err;
    // With this option the repeated file is still read as a further input: its sample gets the
    // suffix :1, while the first S0 and S1 keep their names.
    r = driver(dir, {"-r", ref, "--algo", "DOZUzerad", "--uniquify_samples", dir.path("u.vcf.gz"), a, b, a});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shellOutput("bcftools query -l " + dir.path("u.vcf.gz")), "S0\nS1\nS0:1\n");
}

TEST(DOZUzerad, ManyInputsReportTheirProgress)
{
    ScratchDir dir;
    cohort(dir, "--samples 101 --length 150");
    const std::string ref = dir.path("ref.fa");
    std::vector<std::string> paths = lines(readWhole(dir.path("list")));
    ASSERT_EQ(paths.size(), 101u);
    writeWhole(dir.path("list100"),
               readWhole(dir.path("list"))
                   .substr(0, readWhole(dir.path("list")).rfind('\n', readWhole(dir.path("list")).size() - 2) + 1));
    for (const char* list : {"list", "list100"}) {
        SCOPED_TRACE(list);
        DriverRun r =
            driver(dir, {"-t", "4", "-r", ref, "--algo", "DOZUzerad", dir.path("o.vcf.gz"), "-"}, dir.path(list));
        ASSERT_EQ(r.status, 0) << r.err;
        // The two lists lie on either side of the limit: 101 inputs report their progress, 100 do
        // not.
        const bool many = std::string(list) == "list";
        EXPECT_EQ(r.err.find("Preparing input files") != std::string::npos, many) << r.err;
        EXPECT_EQ(r.err.find("Merging input headers") != std::string::npos, many);
        EXPECT_EQ(lines(shellOutput("bcftools query -l " + dir.path("o.vcf.gz"))).size(), many ? 101u : 100u);
    }
}

TEST(DOZUzerad, BadInputsAndOptionsAreRefused)
{
    ScratchDir dir;
    cohort(dir, "--samples 1 --length 600");
    const std::string ref = dir.path("ref.fa"), good = dir.path("S0.g.vcf.gz"), out = dir.path("o.vcf.gz");
    // Inputs that fail their check during "init".
    struct Bad {
        const char* name;
        const char* drop;  // a header line left out (grep -v), or null
        const char* message;
    } bads[] = {
        {"nonref.g.vcf.gz", "^##ALT=<ID=NON_REF", "is not a gvcf file"},
        {"noend.g.vcf.gz", "^##INFO=<ID=END", "is not a gvcf file"},
        {"noblock.g.vcf.gz", "^##GVCFBlock", "is not a gvcf file"},
        {"foreign.g.vcf.gz", nullptr, "are not compatible with the reference"},
        {"missing.g.vcf.gz", nullptr, "missing.g.vcf.gz"},
        {"unindexed.g.vcf.gz", nullptr, "unindexed.g.vcf.gz"},
    };
    // Every bad file but the missing one, which is never created, derives from the good input: one
    // header line filtered out, chr1 renamed to chrQ, or a plain copy without its index.
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.name);
        const std::string path = dir.path(b.name);
        if (b.drop)
            shellOutput("zcat " + good + " | grep -v '" + b.drop + "' | bgzip > " + path + " && tabix -p vcf " + path);
        else if (std::string(b.name) == "foreign.g.vcf.gz")
            shellOutput("zcat " + good + " | sed 's/chr1/chrQ/g' | bgzip > " + path + " && tabix -p vcf " + path);
        else if (std::string(b.name) == "unindexed.g.vcf.gz")
            shellOutput("cp " + good + " " + path);
        // A sound input goes first, so the run must fail although only one of its two files is
        // bad.
        DriverRun r = driver(dir, {"-t", "2", "-r", ref, "--algo", "DOZUzerad", out, good, path});
        // Inputs that fail their check end the run with 255, whereas the usage errors further down
        // end it with 1.
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("DOZUzerad: Failed to open some input vcf files"), std::string::npos) << r.err;
        // A reader's message is its own line, not "DOZUzerad: Error: ..."
        // followed by an empty one.
        EXPECT_EQ(r.err.find("DOZUzerad: Error: "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("\n\n"), std::string::npos) << r.err;
        if (b.drop) {
            // The table's message for these rows does not say which input failed, so the full line
            // with the path is checked as well.
            EXPECT_NE(r.err.find("DOZUzerad: Input file " + path + " is not a gvcf file"), std::string::npos) << r.err;
        }
    }
    // Bad use, refused by the constructor.
    struct Use {
        std::vector<std::string> args;  // after --algo DOZUzerad
        std::string message;
        // False leaves out -r, either to provoke the missing reference error or because --merge
        // refuses a reference before it looks for partial files.
        bool withRef;
    } uses[] = {
        {{"--bogus", out, good}, "DOZUzerad: unknown option", true},
        {{"--emit_mode", "gvcf", out, good}, "DOZUzerad: unknown emit mode gvcf", true},
        {{"--emit_mode", "most", out, good}, "DOZUzerad: unknown emit mode most", true},
        {{"--max_alt_alleles", "-1", out, good}, "DOZUzerad: invalid max_alt_alleles -1", true},
        {{"--max_alt_alleles", "17x", out, good}, "DOZUzerad: invalid max_alt_alleles 17x", true},
        {{"--call_conf", "abc", out, good}, "DOZUzerad: invalid call_conf abc", true},
        {{}, "DOZUzerad: missing output file", true},
        {{out}, "DOZUzerad: missing input vcf files", true},
        {{out, good}, "DOZUzerad: missing reference", false},
        {{out, good, out}, "DOZUzerad: output file " + out + " is also an input", true},
        {{"--merge", out, good}, "DOZUzerad: --merge must not have input reference or bam files", true},
        {{"--merge", out}, "DOZUzerad: no partial files for merge", false},
    };
    for (const Use& u : uses) {
        SCOPED_TRACE(u.message);
        std::vector<std::string> args;
        if (u.withRef)
            args = {"-r", ref};
        // The reference belongs to the driver and goes before --algo; whatever follows the
        // algorithm's name is parsed by DOZUzerad itself.
        args.push_back("--algo");
        args.push_back("DOZUzerad");
        args.insert(args.end(), u.args.begin(), u.args.end());
        DriverRun r = driver(dir, args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(u.message), std::string::npos) << r.err;
    }
    // --max_alt_alleles 0 means no limit; help lists the options.
    DriverRun r = driver(dir, {"-r", ref, "--algo", "DOZUzerad", "--max_alt_alleles", "0", out, good});
    EXPECT_EQ(r.status, 0) << r.err;
    r = driver(dir, {"-h", "--algo", "DOZUzerad"});
    EXPECT_NE(r.err.find("Usage for DOZUzerad:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--max_alt_alleles"), std::string::npos);
    // The option is accepted, as the test of repeated inputs shows, but the help text must not
    // list it.
    EXPECT_EQ(r.err.find("--uniquify_samples"), std::string::npos);
    r = driver(dir, {"--help"});
    EXPECT_NE(r.err.find("DOZUzerad"), std::string::npos) << r.err;
}

}  // namespace
