// VarCal's command line: every refusal at set-up with its exact text and
// status 1, the defaults it prints, the usage text, and the failures of
// initialisation (status 255) with the files left as they were.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "algo/varcal/variantdatum.h"
#include "algo/varcal/varcaltestkit.h"

namespace {

class VarCalOptions : public testing::Test {
protected:
    void SetUp() override
    {
        ref = d.path("ref.fa");
        writeRandomReference(ref, "chr1", 2000, 5);
        const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n"
                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        calls = indexedVcf(d, "calls.vcf", head + "chr1\t100\t.\tA\tG\t50\tPASS\tQD=3\n");
        res = indexedVcf(d, "res.vcf", head + "chr1\t100\t.\tA\tG\t.\tPASS\t.\n");
    }

    // The driver words of a complete run, with `extra` before the output.
    std::vector<std::string> words(const std::vector<std::string>& extra, const std::string& param = "r,known=true")
    {
        std::vector<std::string> w{"-r",
                                   ref,
                                   "--algo",
                                   "VarCal",
                                   "--vcf",
                                   calls,
                                   "--resource",
                                   res,
                                   "--resource_param",
                                   param,
                                   "--annotation",
                                   "QD",
                                   "--tranches_file",
                                   d.path("out.tranches")};
        w.insert(w.end(), extra.begin(), extra.end());
        w.push_back(d.path("out.recal.vcf.gz"));
        return w;
    }

    ScratchDir d;
    std::string ref, calls, res;
};

TEST_F(VarCalOptions, RefusedAtSetUp)
{
    struct Case {
        std::vector<std::string> extra;
        std::string text;
    } cases[] = {
        {{"--tranche", "101"}, "Error: VarCal: tranche val 101 is out of range [0.000000, 100.000000]\n"},
        {{"--tranche", "-1"}, "Error: VarCal: tranche val -1 is out of range [0.000000, 100.000000]\n"},
        {{"--tranche", "x"}, "Error: VarCal: Invalid tranche value x\n"},
        {{"--tranche", "nan"}, "Error: VarCal: Invalid tranche value nan\n"},
        {{"--max_gaussians", "0"}, "Error: VarCal: max_gaussians val 0 is not an integer >= 1\n"},
        {{"--max_neg_gaussians", "-3"}, "Error: VarCal: max_neg_gaussians val -3 is not an integer >= 1\n"},
        {{"--partsize", "0"}, "Error: VarCal: partsize val 0 is not an integer >= 1\n"},
        {{"--max_iter", "0"}, "Error: VarCal: max_iter val 0 is not an integer >= 1\n"},
        {{"--plot_sample_size", "-1"}, "Error: VarCal: plot_sample_size val -1 is not an integer >= 0\n"},
        // Documented upper bounds: each of these ran for minutes or ended
        // in a bare allocation failure.
        {{"--kmeans_iter", "9999999999"}, "Error: VarCal: kmeans_iter val 9999999999 is not an integer <= 1000\n"},
        {{"--kmeans_iter", "1001"}, "Error: VarCal: kmeans_iter val 1001 is not an integer <= 1000\n"},
        {{"--max_gaussians", "101"}, "Error: VarCal: max_gaussians val 101 is not an integer <= 100\n"},
        {{"--max_gaussians", "1000000"}, "Error: VarCal: max_gaussians val 1000000 is not an integer <= 100\n"},
        {{"--iter_for_marginal", "100000000"},
         "Error: VarCal: iter_for_marginal val 100000000 is not an integer <= 1000\n"},
        // Numbers read whole: these were read as far as their digits went
        // (12, 16, 1, 5) or in another base.
        {{"--max_iter", "12x"}, "Error: VarCal: Invalid max_iter value 12x\n"},
        {{"--partsize", "0x10"}, "Error: VarCal: Invalid partsize value 0x10\n"},
        {{"--kmeans_iter", "1e3"}, "Error: VarCal: Invalid kmeans_iter value 1e3\n"},
        {{"--min_training_variants", " 5"}, "Error: VarCal: Invalid min_training_variants value  5\n"},
        {{"--srand", "0x10"}, "Error: VarCal: Invalid srand value 0x10\n"},
        {{"--shrinkage", "1.5x"}, "Error: VarCal: Invalid shrinkage value 1.5x\n"},
        {{"--bad_lod_thresh", "-inf"}, "Error: VarCal: Invalid bad_lod_thresh value -inf\n"},
        {{"--std_thresh", "abc"}, "Error: VarCal: Invalid std_thresh value abc\n"},
        {{"--min_iter", "two"}, "Error: VarCal: Invalid min_iter value two\n"},
        {{"--max_mq", "-1"}, "Error: VarCal: max_mq val -1 is not a double >= 0.000000\n"},
        {{"--prob_tol", "-0.5"}, "Error: VarCal: prob_tol val -0.5 is not a double >= 0.000000\n"},
        {{"--shrinkage", "1e999"}, "Error: VarCal: shrinkage val 1e999 is not a double >= 0.000000\n"},
        // Values the models cannot use: no training site (std_thresh 0), a
        // covariance without inverse (Cholesky failures, and the run
        // passed), a digamma pole (its library's text reached the user),
        // grid steps no int holds.
        {{"--std_thresh", "0"}, "Error: VarCal: std_thresh val 0 is not a double > 0.000000\n"},
        {{"--shrinkage", "-1"}, "Error: VarCal: shrinkage val -1 is not a double >= 0.000000\n"},
        {{"--kmeans_iter", "-1"}, "Error: VarCal: kmeans_iter val -1 is not an integer >= 0\n"},
        {{"--dirichlet", "0"}, "Error: VarCal: dirichlet val 0 is not a double > 0.000000\n"},
        {{"--plot_simu_steps", "2147483648"}, "Error: VarCal: plot_simu_steps val 2147483648 is out of range\n"},
        {{"--prior_counts", "-1"},
         "Error: VarCal: prior_counts val -1 is not a double > 0.000000 (the number of annotations less one)\n"},
        {{"--annotation", "FS", "--annotation", "SOR", "--prior_counts", "2"},
         "Error: VarCal: prior_counts val 2 is not a double > 2.000000 (the number of annotations less one)\n"},
        // Two targets the tranches file writes alike name two bands alike.
        {{"--tranche", "99.001", "--tranche", "99.004"},
         "Error: VarCal: --tranche 99.001 and --tranche 99.004 are both the target 99.00 of the tranches file: give "
         "targets that differ at two decimals\n"},
        // ... named as given: %g printed both of these as 99.
        {{"--tranche", "99", "--tranche", "99.000001"},
         "Error: VarCal: --tranche 99 and --tranche 99.000001 are both the target 99.00 of the tranches file: give "
         "targets that differ at two decimals\n"},
        // Empty values: taken (an annotation of no name, refused only after
        // the collection) or refused with a blank for the value.
        {{"--annotation", ""}, "Error: VarCal: --annotation is empty: give a value\n"},
        {{"--max_iter", ""}, "Error: VarCal: --max_iter is empty: give a value\n"},
        {{"--plot_file", ""}, "Error: VarCal: --plot_file is empty: give a value\n"},
        {{"--srand", "z"}, "Error: VarCal: Invalid srand value z\n"},
        {{"--var_type", "MNP"}, "Error: VarCal: Invalid var_type value MNP\n"},
        {{"--all_poly", "yes"}, "Error: VarCal: Invalid all_poly value yes\n"},
        {{"--bogus", "1"}, "VarCal: unknown option\n"},
        {{"--annotation", "QD"}, "VarCal: --annotation QD duplicated\n"},
        {{"--resource", res}, "VarCal: --resource_param need follow --resource\n"},
        {{"--resource_param", "y,known=true"}, "VarCal: --resource_param need follow --resource\n"},
    };
    for (const Case& c : cases) {
        ChildResult r = runDriver(words(c.extra));
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.extra) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << testing::PrintToString(c.extra) << r.err;
    }
    // Two --resource words with nothing between them.
    std::vector<std::string> two = words({});
    two.insert(two.begin() + 8, {"--resource", res});
    ChildResult r = runDriver(two);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("VarCal: --resource_param need follow --resource\n"), std::string::npos) << r.err;
    // A pending --resource at the end.
    r = runDriver({"-r", ref, "--algo", "VarCal", "--vcf", calls, "--annotation", "QD", "--tranches_file", "t",
                   "--resource", res, d.path("o.vcf.gz")});
    EXPECT_NE(r.err.find("VarCal: --resource_param need follow --resource\n"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(d.path("out.recal.vcf.gz")).good());
}

// --plot_simu_steps is the plot's alone: with --plot_file a grid the memory
// cannot hold is refused at set-up, naming what it would take and what the
// run has (here a data limit), where any count above 200 was refused, with
// or without a plot.
// What /proc/self/status says of `field` ("VmData"), in bytes.
rlim_t statusBytes(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string head = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, head.size(), head) == 0)
            return static_cast<rlim_t>(std::stoull(line.substr(head.size()))) * 1024;
    return 0;
}

// `text` as a regular expression that matches it alone.
std::string literally(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The plot grid is held from set-up beside what the run takes itself (what
// the process holds, each thread's stack and, in the address space, each
// thread's heap, and a margin). Counted against the grid alone, 3177 steps
// passed set-up under ulimit -v 1500000, trained, and ended with
// "std::bad_alloc" (255). Each limit below refuses its grid at set-up
// naming the steps that fit, and those, followed, run and plot; where an
// allocation fails anyway, its error is followed by the grid and the limit.
TEST_F(VarCalOptions, PlotGridThatCannotBeHeldIsRefused)
{
    // Twenty training sites of two annotations: a run that reaches its plot
    // (one pair, so one simulation section), fast whatever the grid.
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string sites, marks;
    for (int k = 1; k <= 20; ++k) {
        const std::string pos = std::to_string(100 + 50 * k);
        sites += "chr1\t" + pos + "\t.\tA\tG\t50\tPASS\tQD=" + std::to_string(1.3 * k) +
                 ";FS=" + std::to_string((k * 7) % 11 + 0.5) + "\n";
        marks += "chr1\t" + pos + "\t.\tA\tG\t.\tPASS\t.\n";
    }
    const std::string many = indexedVcf(d, "many.vcf", head + sites),
                      marked = indexedVcf(d, "marked.vcf", head + marks);
    auto run = [&](const std::string& steps, int resource, rlim_t bytes) {
        std::vector<std::string> w{"-t",
                                   "2",
                                   "-r",
                                   ref,
                                   "--algo",
                                   "VarCal",
                                   "--vcf",
                                   many,
                                   "--resource",
                                   marked,
                                   "--resource_param",
                                   "r,training=true,truth=true",
                                   "--annotation",
                                   "QD",
                                   "--annotation",
                                   "FS",
                                   "--max_gaussians",
                                   "1",
                                   "--plot_simu_steps",
                                   steps,
                                   "--plot_file",
                                   d.path("p.plot"),
                                   "--tranches_file",
                                   d.path("out.tranches"),
                                   d.path("out.recal.vcf.gz")};
        std::remove(d.path("p.plot").c_str());
        return runDriver(w, [resource, bytes] {
            const rlimit r{bytes, bytes};
            setrlimit(resource, &r);
        });
    };
    const rlim_t mib = rlim_t(1) << 20;
    const struct {
        int resource;
        rlim_t bytes;
        const char* steps;
        std::string allows;
        bool follow;  // run the steps that fit (their grid is small enough)
    } limits[] = {
        {RLIMIT_DATA, rlim_t(4) << 30, "10000", "the run's data limit (ulimit -d) allows 4.0 GiB", false},
        {RLIMIT_AS, 1500000 * rlim_t(1024), "3177", "the run's address-space limit (ulimit -v) allows 1.4 GiB", false},
        {RLIMIT_AS, 450 * mib, "2000", "the run's address-space limit (ulimit -v) allows 450.0 MiB", true},
        {RLIMIT_DATA, 250 * mib, "2000", "the run's data limit (ulimit -d) allows 250.0 MiB", true},
    };
    for (const auto& l : limits) {
        ChildResult r = run(l.steps, l.resource, l.bytes);
        EXPECT_EQ(r.status, 1) << l.allows << "\n" << r.err;
        const std::smatch m = [&] {
            std::smatch found;
            std::regex_search(r.err, found,
                              std::regex("Error: VarCal: plot_simu_steps val " + std::string(l.steps) +
                                         " lays a grid of [0-9]+ points a pair of annotations, which would take "
                                         "[0-9.]+ [MGT]iB of memory beside the [0-9.]+ MiB the run takes itself; " +
                                         literally(l.allows) +
                                         "\ngive at most ([0-9]+) steps \\(the default 60 lays 3721 "
                                         "points\\), or leave out --plot_file\n"));
            return found;
        }();
        ASSERT_FALSE(m.empty()) << l.allows << "\n" << r.err;
        EXPECT_EQ(r.err.find("data size"), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(d.path("p.plot")).good());
        if (!l.follow)
            continue;
        const std::string fit = m[1];
        r = run(fit, l.resource, l.bytes);
        ASSERT_EQ(r.status, 0) << l.allows << ", " << fit << " steps\n" << r.err;
        const long side = std::stol(fit) + 1;
        EXPECT_EQ(runCommand("grep -c -v -e '^#' -e ',outcome,' -e ',lod$' " + shellQuote(d.path("p.plot"))),
                  std::to_string(side * side + 20) + "\n");
    }
    // A grid smaller than a thread's heap is held without the count; the run
    // then holds nearly nothing besides (a data limit of the grid and 1 MiB
    // more, stacks of 256 KiB), and what fails says what the grid holds.
    ChildResult r = runDriver(words({"--plot_simu_steps", "450", "--plot_file", d.path("p.plot")}), [] {
        const rlimit stack{256 << 10, 256 << 10};
        setrlimit(RLIMIT_STACK, &stack);
        const rlim_t bytes = statusBytes("VmData") + 203401 * (sizeof(VariantDatum) + 2 * sizeof(void*)) + (1 << 20);
        const rlimit data{bytes, bytes};
        setrlimit(RLIMIT_DATA, &data);
    });
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("(std::bad_alloc|Resource temporarily unavailable)\nVarCal: "
                                                    "29.5 MiB of memory is held for the plot's grid of 203401 points "
                                                    "\\(plot_simu_steps val 450\\); the run's data limit \\(ulimit "
                                                    "-d\\) allows [0-9.]+ MiB: give fewer steps, or leave out "
                                                    "--plot_file\n")))
        << r.err;
}

// Sites the reference cannot hold were never reached and short lines were
// read as sites with empty columns, all without a word: refused with the
// file and its line, at set-up (status 1) or when read (255).
TEST_F(VarCalOptions, RefusesInputsTheReferenceCannotHoldAndShortLines)
{
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n";
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    struct Case {
        const char* option;
        std::string text;
        int status;
        std::string error;  // after the file's path
    } cases[] = {
        {"--vcf", head + columns + "chr9\t100\t.\tA\tG\t50\tPASS\tQD=3\n", 1,
         ", line 4: contig chr9 is not in the reference\n"},
        {"--vcf", head + columns + "chr1\t2001\t.\tA\tG\t50\tPASS\tQD=3\n", 1,
         ", line 4: POS 2001 lies past the end of chr1 (2000 bases)\n"},
        {"--vcf", head + columns + "chr1\t0\t.\tA\tG\t50\tPASS\tQD=3\n", 1,
         ", line 4: POS 0 lies before the first base of chr1\n"},
        {"--vcf", head + "chr1\t100\t.\tA\tG\t50\tPASS\tQD=3\n", 1, " has no #CHROM line after its header\n"},
        {"--aggregate_data", head + columns + "chr9\t100\t.\tA\tG\t50\tPASS\tQD=3\n", 1,
         ", line 4: contig chr9 is not in the reference\n"},
        // Found by the set-up's look at the contig's first records.
        {"--vcf", head + columns + "chr1\t100\t.\tA\tG\t50\tPASS\tQD=3\nchr1\t200\t.\tA\tG\n", 1,
         ", line 5: fewer than the 8 columns of a record\n"},
        {"--resource", head + columns + "chr1\t100\t.\tA\tG\t.\n", 255,
         ", line 4: fewer than the 8 columns of a record\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string bad = indexedVcf(d, "bad" + std::to_string(n++) + ".vcf", c.text);
        std::vector<std::string> w = words({});
        const std::string option = c.option;
        if (option == "--vcf")
            w[5] = bad;
        else if (option == "--resource")
            w[7] = bad;
        else
            w.insert(w.begin() + 4, {c.option, bad});
        ChildResult r = runDriver(w);
        EXPECT_EQ(r.status, c.status) << c.text << r.err;
        const std::string prefix =
            c.error.find("columns") == std::string::npos ? "VarCal: vcf file " : "Error: Malformed vcf file ";
        EXPECT_NE(r.err.find(prefix + bad + c.error), std::string::npos) << c.text << r.err;
        EXPECT_FALSE(std::ifstream(d.path("out.recal.vcf.gz")).good());
    }
}

TEST_F(VarCalOptions, MissingOptionsInOrder)
{
    // Each run lacks everything from one item on, so the first missing one
    // in the checking order is named.
    const std::string out = d.path("o.vcf.gz");
    struct Case {
        std::vector<std::string> words;
        std::string text;
    } cases[] = {
        {{"--algo", "VarCal"}, "VarCal: missing output file\n"},
        {{"--algo", "VarCal", out, "extra"}, "VarCal: extra argument after output\n"},
        {{"--algo", "VarCal", out}, "VarCal: missing reference\n"},
        {{"-r", ref, "--algo", "VarCal", out}, "VarCal: missing input vcf file\n"},
        {{"-r", ref, "--algo", "VarCal", "--vcf", calls, out},
         "VarCal: missing options --resource and --resource_param\n"},
        {{"-r", ref, "--algo", "VarCal", "--vcf", calls, "--resource", res, "--resource_param", "r,known=true", out},
         "VarCal: missing option --tranches_file\n"},
        {{"-r", ref, "--algo", "VarCal", "--vcf", calls, "--resource", res, "--resource_param", "r,known=true",
          "--tranches_file", "t", out},
         "VarCal: missing option --annotation\n"},
    };
    for (const Case& c : cases) {
        ChildResult r = runDriver(c.words);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.words) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << testing::PrintToString(c.words) << r.err;
    }
}

TEST_F(VarCalOptions, DefaultsAndUsage)
{
    // The component count follows the variant type unless given; the line
    // comes before any check of the rest.
    // The one site is an SNP: collected, then too little to train on
    // (255); an INDEL run collects nothing and writes empty outputs (0).
    struct Case {
        std::vector<std::string> extra;
        std::string gaussians, size;
        int status;
    } cases[] = {
        {{}, "maxGaussians = 8\n", "data size = 1\n", 255},
        {{"--var_type", "indel"}, "maxGaussians = 4\n", "data size = 0\n", 0},
        {{"--var_type", "Both"}, "maxGaussians = 8\n", "data size = 1\n", 255},
        {{"--var_type", "INDEL", "--max_gaussians", "6"}, "maxGaussians = 6\n", "data size = 0\n", 0},
    };
    for (const Case& c : cases) {
        ChildResult r = runDriver(words(c.extra));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.gaussians), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.size), std::string::npos) << r.err;
    }
    ChildResult r = runDriver({"-h", "--algo", "VarCal"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, readWhole(varcalSource("golden/varcal_help.txt")));
}

TEST_F(VarCalOptions, ResourceParametersAtSetUp)
{
    // Refused at set-up (status 1) before any file is read; an unknown key,
    // a list without a name and a prior that is no Phred number were taken
    // without a word (the flag lost, the name a key, the prior ignored).
    struct Case {
        std::string param;
        std::string text;
    } cases[] = {
        {"dbsnp", "Error: ValCal: Failed to parse training data source dbsnp\n"},
        {"dbsnp,known=yes", "Error: resource_param: Invalid known value yes\n"},
        {"dbsnp,truth=1", "Error: resource_param: Invalid truth value 1\n"},
        {"dbsnp,prior=high", "Error: resource_param: Invalid prior value high\n"},
        {"dbsnp,prior=nan", "Error: resource_param: Invalid prior value nan\n"},
        {"dbsnp,prior=12x", "Error: resource_param: Invalid prior value 12x\n"},
        {"dbsnp,prior=-5", "Error: resource_param: prior val -5 is out of range [0.000000, 100.000000]\n"},
        {"dbsnp,prior=1e999", "Error: resource_param: prior val 1e999 is out of range [0.000000, 100.000000]\n"},
        {"dbsnp,colour=blue,known=true", "Error: resource_param: Unknown param colour\n"},
        {"dbsnp,trainig=true", "Error: resource_param: Unknown param trainig\n"},
        {"known=true,training=true",
         "Error: ValCal: Failed to parse training data source known=true,training=true\nthe resource's name must "
         "come first (NAME,known=,training=,truth=,bad=,consensus= true or false, prior= a Phred number; e.g. "
         "dbsnp,known=true,training=false,truth=false,prior=2)\n"},
        {",training=true",
         "Error: ValCal: Failed to parse training data source ,training=true\nthe resource's name must come first"},
        // The established line says nothing of why: the reason follows.
        {"dbsnp",
         "Error: ValCal: Failed to parse training data source dbsnp\nthe resource's name needs \",\" and at least one "
         "of its keys after it (NAME,known="},
        {"dbsnp,",
         "Error: ValCal: Failed to parse training data source dbsnp,\nthe resource's name needs at least one of its "
         "keys after it (NAME,known="},
        {"dbsnp,=true",
         "Error: ValCal: Failed to parse training data source dbsnp,=true\na value (true) has no key before it"},
        {"dbsnp,known=", "Error: resource_param: known is empty: give a value\n"},
    };
    for (const Case& c : cases) {
        ChildResult r = runDriver(words({}, c.param));
        EXPECT_EQ(r.status, 1) << c.param << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.param << r.err;
        EXPECT_EQ(r.err.find("data size"), std::string::npos) << r.err;
    }
}

TEST_F(VarCalOptions, FailuresOfInitialisation)
{
    // Flags take any case: the run gets past its set-up and fails only in
    // training, for want of training sites, and says why instead of naming
    // the first annotation.
    ChildResult r = runDriver(words({}, "dbsnp,known=TRUE,prior=7.5"));
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("data size = 1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("VarCal: there is no training site: no --resource_param sets training=true, so none of "
                         "the 1 sites of var_type SNP is one\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Please remove QD"), std::string::npos) << r.err;
    const std::string elsewhere =
        indexedVcf(d, "elsewhere.vcf",
                   "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n"
                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t300\t.\tA\tG\t.\tPASS\t.\n");
    std::vector<std::string> w = words({}, "elsewhere,training=true");
    w[7] = elsewhere;
    r = runDriver(w);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("VarCal: there is no training site: none of the 1 sites of var_type SNP lies at a record "
                         "of the training resources (elsewhere) that passes its filters and is of the same kind\n"),
              std::string::npos)
        << r.err;
    // A value that is no finite number ends the run naming the file, line,
    // site and annotation; "." and "nan" stay missing values.
    struct Value {
        std::string info;
        std::string text;  // "" : not refused
    } values[] = {
        {"QD=inf", "annotation QD value inf is not a finite number"},
        {"QD=1e400", "annotation QD value 1e400 is not a finite number"},
        {"QD=abc", "annotation QD value abc is not a finite number"},
        {"QD=12x", "annotation QD value 12x is not a finite number"},
        {"QD=nan", ""},
    };
    int n = 0;
    for (const Value& v : values) {
        const std::string path = indexedVcf(d, "v" + std::to_string(n++) + ".vcf",
                                            "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n"
                                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                            "chr1\t100\t.\tA\tG\t50\tPASS\t" +
                                                v.info + "\n");
        w = words({}, "r,known=true,training=true");
        w[5] = path;
        r = runDriver(w);
        EXPECT_EQ(r.status, 255) << v.info << r.err;
        if (v.text.empty())
            EXPECT_NE(r.err.find("There is no training data for annotation QD"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find("Error: VarCal: " + path + ", line 4 (chr1:100): " + v.text + "\n"), std::string::npos)
                << r.err;
    }
    // A resource that cannot be opened is named, before any work.
    w = words({});
    w[7] = d.path("absent.vcf.gz");
    r = runDriver(w);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("absent.vcf.gz"), std::string::npos) << r.err;
}

}  // namespace
