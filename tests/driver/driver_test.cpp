#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/algo/optionparser.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "driver/driver.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reference/intervalset.h"

namespace {

// A probe that runs in every mode and reports what the driver gave it.
class ProbeAlgo : public Algo {
public:
    ProbeAlgo(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
    {
        static const OptionEntry table[] = {
            {"fail_init", 0, 0, "Throw in init"},
            {"fail_finish", 0, 0, "Throw in finish"},
            {"stat", 1, 's', "A statistic value"},
            {"show", 0, 0, nullptr},
            {nullptr, 0, 0, nullptr},
        };
        OptionParser parser;
        parser.addTable(table);
        if (settings->jobMode == JOB_HELP) {
            modeMask |= 1u << 31;
            fprintf(stderr, "Usage for %s:\n", name.c_str());
            fprintf(stderr, "Options for %s:\n", name.c_str());
            parser.print(stderr);
            return;
        }
        modeMask |= 1u << JOB_NON_TRAVERSAL;
        int longIndex, c;
        while ((c = parser.parse(argc, argv, &longIndex)) != -1) {
            if (c == 's')
                stat = optarg;
            else if (c == 0 && !strcmp(parser.entry(longIndex).name, "fail_init"))
                failInit = true;
            else if (c == 0 && !strcmp(parser.entry(longIndex).name, "fail_finish"))
                failFinish = true;
            else if (c == 0 && !strcmp(parser.entry(longIndex).name, "show"))
                show = true;
            else
                throw std::invalid_argument(name + ": unknown option");
        }
        if (optind < argc)
            throw std::invalid_argument(name + ": extra argument after output");
    }
    void init() override
    {
        Algo::init();
        if (failInit)
            throw std::runtime_error(name + ": init failed");
        struct stat st;
        if (!settings->tempDir.empty() && ::stat(settings->tempDir.c_str(), &st) == 0)
            fprintf(stderr, "probe temp dir mode %o\n", st.st_mode & 0777);
        fprintf(stderr, "probe init\n");
        if (show)
            showSettings();
    }
    // The reference and the intervals as the algorithm sees them.
    void showSettings() const
    {
        if (settings->ref) {
            std::vector<Contig> contigs;
            std::map<std::string, int> index;
            settings->ref->getContigs(contigs, index);
            for (const Contig& c : contigs) {
                char buf[8];
                int n = settings->ref->fetch(c.name, 0, 8, buf);
                fprintf(stderr, "contig %s %u %.*s\n", c.name, c.length, n, buf);
            }
        }
        if (settings->intervals) {
            RegionMap m;
            settings->intervals->toRegionMap(m);
            for (const auto& c : m)
                for (const Interval& iv : c.second)
                    fprintf(stderr, "interval %s\n", iv.toString().c_str());
        }
    }
    void finish() override
    {
        if (failFinish)
            throw std::runtime_error(name + ": finish failed");
        fprintf(stderr, "probe finish\n");
    }
    void mergeResult(const Shard&, Result* r) override { delete r; }
    Engine* createEngine(EngineContext*) override { return nullptr; }
    void addStats(StatsMap& stats) override
    {
        if (!stat.empty())
            stats["probe stat"].push_back(stat);
    }

    std::string stat;
    bool failInit = false;
    bool failFinish = false;
    bool show = false;
};

// Supports the traversal mode only.
class TraversalProbe : public ProbeAlgo {
public:
    TraversalProbe(AlgoSettings* settings, int argc, char** argv) : ProbeAlgo(settings, argc, argv) { modeMask = 1; }
};

TemplateAlgoBuilder<ProbeAlgo> probeBuilder("Probe");
TemplateAlgoBuilder<TraversalProbe> traversalProbeBuilder("TraversalProbe");
TemplateAlgoBuilder<ProbeAlgo> hiddenProbeBuilder("HiddenProbe", "__INTERNAL__");

const char* const kUsage = "Usage: driver [options] --algo <algo_name> [algo_options]\n"
                           "\n"
                           "Options:\n"
                           "  -r, --reference       Reference file (FASTA)\n"
                           "  -i, --input           Read sequence input file (BAM/CRAM)\n"
                           "  -q, --qual_cal        Base quality calibration table\n"
                           "  -t, --thread_count    Number of threads\n"
                           "      --interval        Interval string or file (BED/Picard)\n"
                           "      --interval_padding\n"
                           "                        Amount to pad all intervals\n"
                           "      --skip_no_coor    Skip unmapped reads\n"
                           "      --temp_dir        Directory for temporary files\n"
                           "      --cram_read_options\n"
                           "                        CRAM read options\n"
                           "      --allow_missing_eof\n"
                           "                        Read BGZF inputs without their end-of-file block (truncated), "
                           "with a warning\n"
                           "      --version         Display version string\n"
                           "  -h, --help            Display help information\n"
                           "      --read_filter     Read filter name and params\n"
                           "      --list_read_filter\n"
                           "                        List read filters\n"
                           "      --help_read_filter\n"
                           "                        Help read filter\n"
                           "\n"
                           "For algo specific help information, type\n"
                           "    driver --help --algo <algo_name>\n"
                           "\n"
                           "Available algos:\n"
                           "  Probe\n"
                           "  QualCal\n"
                           "  ReadWriter\n"
                           "  TraversalProbe\n";

const char* const kProbeUsage = "Usage for Probe:\n"
                                "Options for Probe:\n"
                                "      --fail_init       Throw in init\n"
                                "      --fail_finish     Throw in finish\n"
                                "  -s, --stat            A statistic value\n";

TEST(Driver, UsageWithoutArgumentsOrWithHelp)
{
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-h"}}) {
        ChildResult o = runDriver(args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, kUsage);
        EXPECT_EQ(o.out, "");
    }
}

struct FailureCase {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error; a trailing '*' matches any rest
};

TEST(Driver, FailureTable)
{
    const std::string usage = kUsage;
    const FailureCase cases[] = {
        {{"-t", "0", "--algo", "Probe"}, 1, "Error: Invalid thread count 0\n"},
        {{"-t", "two", "--algo", "Probe"}, 1, "Error: Invalid thread count two\n"},
        // Past 16 per processor: refused at once, the bound named (starting
        // tens of thousands of threads took minutes).
        {{"-t", "1048576", "--algo", "Probe"},
         1,
         "Error: Invalid thread count 1048576\nThe thread count is at most " + std::to_string(16 * get_nprocs()) +
             ": 16 per processor online.\n"},
        {{"-t", std::to_string(16 * get_nprocs() + 1), "--algo", "Probe"},
         1,
         "Error: Invalid thread count " + std::to_string(16 * get_nprocs() + 1) + "\nThe thread count is at most " +
             std::to_string(16 * get_nprocs()) + ": 16 per processor online.\n"},
        {{"--intra_traverse_group_steal_policy", "middle", "--algo", "Probe"},
         1,
         "Error: Invalid --intra_traverse_group_steal_policy middle, first/last/random expected\n"},
        {{"--inter_traverse_group_steal_policy", "first", "--algo", "Probe"},
         1,
         "Error: Invalid --inter_traverse_group_steal_policy first, least/most/random expected\n"},
        {{"--scheduler_memory_capacity", "4x", "--algo", "Probe"}, 1, "Error: Invalid scheduler_memory_capacity 4x\n"},
        {{"--traverse_param", "0/100", "--algo", "Probe"}, 1, "Error: Invalid traverse_param 0/100\n"},
        {{"--traverse_param", "1000/0", "--algo", "Probe"}, 1, "Error: Invalid traverse_param 1000/0\n"},
        {{"extra", "--passthru", "--algo", "Probe"}, 1, "Error: driver: extra argument \"extra\"\n"},
        {{"--shard", "chr1", "--passthru", "--algo", "Probe"}, 1, "Error: Non-sharded mode with --shard options\n"},
        {{"--shard", "chr1", "--algo", "Probe"}, 1, "Error: Non-sharded mode with --shard options\n"},
        {{"--shard", "chr1:0-5", "--algo", "Probe"}, 1, "Failed to parse interval string chr1:0-5\n"},
        {{"--interval", "chr1:abc", "--algo", "Probe"}, 1, "Failed to parse interval string chr1:abc\n"},
        // A start no contig reaches, named as given (it was read as the
        // largest position, 4294967295, and warned about as that).
        {{"--interval", "chr1:99999999999-", "--algo", "Probe"},
         1,
         "Failed to parse interval string chr1:99999999999-\nposition 99999999999 is past the largest position a "
         "contig may have (4294967295)\n"},
        {{"--shard", "chr2:5000000000", "--algo", "Probe"},
         1,
         "Failed to parse interval string chr2:5000000000\nposition 5000000000 is past the largest position a contig "
         "may have (4294967295)\n"},
        {{"--passthru", "--algo", "Probe", "--algo"},
         1,
         "cmdline: driver --passthru --algo Probe --algo\nError: Missing algo name\n"},
        {{"--passthru", "--algo", "Nope"}, 1, "cmdline: driver --passthru --algo Nope\nError: Unknown algo Nope\n"},
        {{"--passthru", "--algo", "Probe", "--bogus"},
         1,
         "cmdline: driver --passthru --algo Probe --bogus\nProbe: unrecognized option '--bogus'\nProbe: unknown "
         "option\n"},
        {{"--passthru"}, 1, "Error: Please specify at least one algo.\n" + usage},
        // Before --algo: an option of the algorithm named (a hidden one, a
        // short one, an abbreviation getopt takes) is moved after it;
        // one neither has is said to be neither's.
        {{"--bogus", "--algo", "Probe"},
         1,
         "driver: unrecognized option '--bogus'\nError: Unknown option\n--bogus is neither a driver option nor an "
         "option of Probe (driver -h --algo Probe lists them)\n" +
             usage},
        {{"--show", "--algo", "Probe"},
         1,
         "driver: unrecognized option '--show'\nError: Unknown option\n--show is not a driver option; an algorithm's "
         "option goes after the algorithm's name: --algo Probe --show ...\n" +
             usage},
        {{"-s", "1", "--algo", "Probe"},
         1,
         "driver: invalid option -- 's'\nError: Unknown option\n-s is not a driver option; an algorithm's option "
         "goes after the algorithm's name: --algo Probe -s ...\n" +
             usage},
        {{"--fail_i", "--algo", "Probe"},
         1,
         "driver: unrecognized option '--fail_i'\nError: Unknown option\n--fail_i is not a driver option; an "
         "algorithm's option goes after the algorithm's name: --algo Probe --fail_i ...\n" +
             usage},
        {{"--algo=Probe"}, 1, "driver: unrecognized option '--algo=Probe'\nError: Unknown option\n" + usage},
        {{"--read_filter", "NoSuchFilter,a=1", "--algo", "Probe"}, 1, "Error: Unknown ReadFilter name NoSuchFilter\n"},
        {{"--help_read_filter", "NoSuchFilter"}, 1, "Error: Unknown ReadFilter name NoSuchFilter\n"},
        {{"--read_filter", "MapQualFilter,x=1", "--algo", "Probe"},
         1,
         "MapQualFilter: Unknown option x\nError: Invalid read filter string \"MapQualFilter,x=1\"\n"},
        {{"--help_read_filter", "OverclippingFilter,min_align_len=-2"},
         1,
         "OverclippingFilter: min_align_len need be non-negative\n"
         "Error: Invalid read filter string \"OverclippingFilter,min_align_len=-2\"\n"},
        {{"--read_filter", "QualCalFilter,prior=1", "--algo", "Probe"},
         1,
         "QualCalFilter: missing param table\nError: Invalid read filter string \"QualCalFilter,prior=1\"\n"},
        {{"--passthru", "--algo", "TraversalProbe"}, 255, "cmdline: *"},
        {{"--passthru", "--algo", "Probe", "--fail_init"}, 255, "cmdline: *"},
        {{"--passthru", "--algo", "Probe", "--fail_finish"}, 255, "cmdline: *"},
        {{"-r", "/nonexistent/ref.fa", "--algo", "Probe"}, 1, "cmdline: *"},
        {{"-i", "/nonexistent/in.bam", "--algo", "Probe"}, 1, "cmdline: *"},
        // An input named with its index names both.
        {{"-i", "https://h/in.bam?token=t1##idx##", "--algo", "Probe"},
         1,
         "Error: Invalid input https://h/in.bam?token=REDACTED##idx##\n"},
    };
    for (const FailureCase& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += " " + a;
        SCOPED_TRACE("driver" + shown);
        ChildResult o = runDriver(c.args);
        EXPECT_EQ(o.status, c.status);
        if (!c.err.empty() && c.err.back() == '*')
            EXPECT_EQ(o.err.substr(0, c.err.size() - 1), c.err.substr(0, c.err.size() - 1));
        else
            EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
}

TEST(Driver, FailureTexts)
{
    struct Case {
        std::vector<std::string> args;
        const char* last;  // the last line of standard error
    } cases[] = {
        {{"--passthru", "--algo", "TraversalProbe"}, "Algo TraversalProbe does not support non-traversal mode\n"},
        {{"--passthru", "--algo", "Probe", "--fail_init"}, "Probe: init failed\n"},
        {{"--passthru", "--algo", "Probe", "--fail_finish"}, "Probe: finish failed\n"},
        {{"-r", "/nonexistent/ref.fa", "--algo", "Probe"},
         "Error: Failed to open FASTA file /nonexistent/ref.fa: No such file or directory\n"},
        {{"-i", "/nonexistent/in.bam", "--algo", "Probe"},
         "Error: Failed to open /nonexistent/in.bam: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        ChildResult o = runDriver(c.args);
        std::string last = o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1);
        EXPECT_EQ(last, c.last);
    }
}

// The credentials and signatures of URLs reach neither the command line
// printed nor the messages naming the input.
TEST(Driver, SecretsOfUrlsNeverReachStandardError)
{
    ChildResult o = runDriver({"-i", "http://user:secret@127.0.0.1:9/in.bam?X-Amz-Signature=SIGVALUE", "--algo",
                               "Probe", "--stat", "s3://key:hidden@bucket/x"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.find("secret"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("SIGVALUE"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("hidden"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("cmdline: driver -i http://REDACTED@127.0.0.1:9/in.bam?X-Amz-Signature=REDACTED --algo"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("\nError: Failed to open http://REDACTED@127.0.0.1:9/in.bam"), std::string::npos) << o.err;
}

TEST(Driver, ImmediateActions)
{
    ChildResult v = runDriver({"--version", "--bogus"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string(driverRelease()) + "\n");
    EXPECT_EQ(v.err, "");

    ChildResult q = runDriver({"--query_error_format"});
    EXPECT_EQ(q.status, 0);
    EXPECT_NE(q.err.find("-1\tInvalid thread count %s\n"), std::string::npos);
    EXPECT_NE(q.err.find("-1\tUnknown algo %s\n"), std::string::npos);

    ChildResult l = runDriver({"--list_read_filter"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.err, "Available read filters:\n  MapQualFilter\n  OverclippingFilter\n  QualCalFilter\n");

    // Read filters given before the help request are built and kept.
    ChildResult h =
        runDriver({"--read_filter", "MapQualFilter,min_map_qual=3", "--help_read_filter", "MapQualFilter,"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err, "MapQualFilter option:\n\n\t--read_filter MapQualFilter,min_map_qual=INT\n\n");
    ChildResult run = runDriver({"--read_filter", "OverclippingFilter", "--passthru", "--algo", "Probe"});
    EXPECT_EQ(run.status, 0);
    ChildResult q2 = runDriver({"--help_read_filter", "QualCalFilter"});
    EXPECT_EQ(q2.status, 0);
    EXPECT_EQ(q2.err,
              "QualCalFilter option:\n\n\t--read_filter QualCalFilter,prior=FLOAT,min_qual=INT,indel=true/false,"
              "levels=l1/l2/l3,rounding_down=true/false\n\n");
}

TEST(Driver, HelpForEachSegment)
{
    ChildResult o = runDriver({"-h", "--algo", "Probe", "--algo", "Nope", "--algo", "HiddenProbe", "--algo"});
    EXPECT_EQ(o.status, 0);
    std::string hidden = kProbeUsage;
    for (size_t p = 0; (p = hidden.find("Probe:", p)) != std::string::npos; p += 12)
        hidden.replace(p, 6, "HiddenProbe:");
    EXPECT_EQ(o.err,
              std::string(kProbeUsage) + "\nError: Unknown algo Nope\n\n" + hidden + "\nError: Missing algo name\n");
    // --passthru after -h wins, and the segments run.
    ChildResult p = runDriver({"-h", "--passthru", "--algo", "Probe"});
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.err.find("probe finish\n"), std::string::npos);
}

TEST(Driver, NonTraversalRun)
{
    ChildResult o = runDriver({"--passthru", "-t", "3", "--algo", "Probe", "-s", "x1", "--algo", "Probe", "--stat=x2"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    std::istringstream lines(o.err);
    std::vector<std::string> l;
    for (std::string s; std::getline(lines, s);)
        l.push_back(s);
    ASSERT_GE(l.size(), 8u);
    EXPECT_EQ(l[0], "cmdline: driver --passthru -t 3 --algo Probe -s x1 --algo Probe --stat=x2");
    EXPECT_EQ(l[1], std::string("sw version: ") + driverRelease());
    auto find = [&](const std::string& prefix) {
        for (size_t i = 0; i < l.size(); ++i)
            if (l[i].compare(0, prefix.size(), prefix) == 0)
                return static_cast<int>(i);
        return -1;
    };
    int threads = find("threads: 3 max ");
    int algo = find("algo: Probe Probe");
    int reads = find("reads: 0");
    int init = find("probe init");
    int finish = find("probe finish");
    int stat = find("probe stat: x1 x2");
    int initTimer = find("init: 1 calls ");
    int doneTimer = find("done: 1 calls ");
    int overall = find("overall: ");
    EXPECT_TRUE(threads > 1 && algo > threads && reads > algo && init > reads && finish > init && stat > finish &&
                doneTimer > stat && initTimer > doneTimer && overall > initTimer)
        << o.err;
}

TEST(Driver, JobTagAndNoTrailingAlgoArgument)
{
    ChildResult o = runDriver({"--passthru", "--algo", "Probe"}, [] { setenv("TARVESIM_JOB_TAG", "tag-7", 1); });
    ASSERT_EQ(o.status, 0);
    EXPECT_NE(o.err.find("\njob tag: tag-7\n"), std::string::npos);
}

TEST(Driver, TemporaryDirectory)
{
    ScratchDir first("driver");
    std::string base = first.dir();
    // From the environment: made private, used, removed when empty.
    ChildResult env = runDriver({"--passthru", "--algo", "Probe"}, [&] { setenv("TARVESIM_TMPDIR", base.c_str(), 1); });
    EXPECT_EQ(env.status, 0);
    EXPECT_NE(env.err.find("probe temp dir mode 700\n"), std::string::npos) << env.err;
    EXPECT_EQ(rmdir(base.c_str()), 0) << "the job directory was left behind";

    // A parent that does not exist.
    ChildResult missing = runDriver({"--temp_dir", "/nonexistent/dir", "--passthru", "--algo", "Probe"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Error: Failed to create temporary directory /nonexistent/dir/job"), std::string::npos);
    EXPECT_NE(missing.err.find(": No such file or directory\n"), std::string::npos);

    // A symbolic link or a directory open to others, planted at the name
    // the job directory once had, is never used: the run directory gets a
    // name nobody had, and what was planted stays as it was.
    ScratchDir second("driver"), third("driver");
    base = second.dir();
    std::string target = third.dir();
    for (int kind = 0; kind < 2; ++kind) {
        ChildResult planted = runDriver({"--temp_dir", base, "--passthru", "--algo", "Probe"}, [&] {
            std::string job = base + "/job" + std::to_string(getpid());
            if (kind == 0) {
                symlink(target.c_str(), job.c_str());
            } else {
                mkdir(job.c_str(), 0777);
                chmod(job.c_str(), 0777);
            }
        });
        EXPECT_EQ(planted.status, 0) << kind << planted.err;
        EXPECT_NE(planted.err.find("probe temp dir mode 700\n"), std::string::npos) << planted.err;
        EXPECT_EQ(runShell("test $(ls -A " + shellQuote(target) + " | wc -l) = 0 && test $(ls -A " + shellQuote(base) +
                           " | wc -l) = " + std::to_string(kind + 1))
                      .status,
                  0)
            << "only what was planted is left";
    }
}

TEST(Driver, ReferenceAndIntervalsReachTheAlgorithms)
{
    ScratchDir scratch("driver");
    const std::string dir = scratch.dir();
    std::ofstream(dir + "/ref.fa") << ">chr1\nacgtACGTAA\nCC\n>chr2\nGGGG\n";
    std::ofstream(dir + "/ref.fa.fai") << "chr1\t12\t6\t10\t11\nchr2\t4\t26\t4\t5\n";
    std::ofstream(dir + "/t.bed") << "chr1\t2\t4\nchr1\t5\t6\nchr2\t0\t1\n";
    std::ofstream(dir + "/first.bed") << "chr2\t1\t3\n";
    struct Case {
        std::vector<std::string> args;
        std::string shown;    // the lines after "probe init"
        std::string warning;  // a part of standard error
    } cases[] = {
        {{"-r", dir + "/ref.fa", "--passthru", "--algo", "Probe", "--show"},
         "contig chr1 12 ACGTACGT\ncontig chr2 4 GGGG\n",
         ""},
        // Padding given first still applies; the later --interval wins,
        // with one warning naming the set dropped.
        {{"--interval_padding", "1", "--interval", dir + "/first.bed", "--interval", dir + "/t.bed", "--passthru",
          "--algo", "Probe", "--show"},
         "interval chr1:2-7\ninterval chr2:1-2\n",
         "Warning: --interval " + dir + "/t.bed replaces the earlier --interval " + dir +
             "/first.bed, whose intervals are not used\n"},
        {{"--interval", "chr2:5-9,chr1:3", "--interval_padding", "0", "--passthru", "--algo", "Probe", "--show"},
         "interval chr1:3-3\ninterval chr2:5-9\n",
         ""},
    };
    for (const Case& c : cases) {
        ChildResult o = runDriver(c.args);
        ASSERT_EQ(o.status, 0) << o.err;
        size_t at = o.err.find("probe init\n");
        ASSERT_NE(at, std::string::npos) << o.err;
        size_t end = o.err.find("probe finish\n");
        EXPECT_EQ(o.err.substr(at + 11, end - at - 11), c.shown);
        if (c.warning.empty()) {
            EXPECT_EQ(o.err.find("Warning"), std::string::npos) << o.err;
        } else {
            EXPECT_NE(o.err.find(c.warning), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find("Warning"), o.err.rfind("Warning")) << "one warning";
        }
    }
    // A negative padding would narrow the intervals (and, emptying them
    // all, make the run cover everything): refused.
    ChildResult narrowed =
        runDriver({"--interval", "chr2:5-9,chr1:3", "--interval_padding", "-1", "--passthru", "--algo", "Probe"});
    EXPECT_EQ(narrowed.status, 1);
    EXPECT_NE(narrowed.err.find("Error: Invalid interval_padding -1: intervals are widened, never narrowed\n"),
              std::string::npos)
        << narrowed.err;
    // A reference makes it a traversal run.
    ChildResult t = runDriver({"-r", dir + "/ref.fa", "--algo", "Probe"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.err.find("\ncontig: "), std::string::npos) << t.err;
}

}  // namespace
