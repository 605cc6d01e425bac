// Reads, reference bases and coverage as Python scripts see them, against
// pysam, samtools depth and samtools faidx on a fixture made by the test
// (every auxiliary type, mates on another contig, clips, skips, padding)
// and on the shared small kit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

std::string driverPath()
{
    const char* exe = getenv("TV_DRIVER");
    return exe ? exe : std::string(TV_BINARY_DIR) + "/driver";
}

const std::string smallKit = kitDir();

// The fixture of make_read_fixture.py, made once per test program.
struct ReadFixture {
    ScratchDir dir{"python-reads"};
    std::string ref, bam;

    static ReadFixture& get()
    {
        static ReadFixture f;
        return f;
    }

private:
    ReadFixture()
    {
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/python/make_read_fixture.py")) + " " +
                   shellQuote(dir.dir()));
        ref = dir.path("ref.fa");
        bam = dir.path("reads.bam");
    }
};

std::string runPython(const std::string& options, const std::string& ref, const std::string& bam,
                      const std::string& scriptAndWords)
{
    return runCommand(shellQuote(driverPath()) + " " + options + (ref.empty() ? "" : " -r " + shellQuote(ref)) +
                      " -i " + shellQuote(bam) + " --algo Python " + scriptAndWords + " 2>&1");
}

std::string example(const std::string& name)
{
    return shellQuote(sourcePath("examples/python/" + name));
}

}  // namespace

// Every attribute, the CIGAR blocks and the auxiliary fields of every read
// the driver keeps by default equal pysam's, for 1 and 4 threads.
TEST(PythonReads, DumpEqualsPysam)
{
    REQUIRE_PROGRAM("samtools");
    ReadFixture& f = ReadFixture::get();
    ScratchDir dir("python-dump");
    std::string peer = runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/python/pysam_dump.py")) +
                                  " " + shellQuote(f.bam));
    ASSERT_NE(peer.find("every_type"), std::string::npos);
    ASSERT_NE(peer.find("\tc2\t800\t"), std::string::npos) << "the fixture lost its mate on the other contig";
    for (const char* threads : {"-t 1", "-t 4 --traverse_param 1000/1000"}) {
        SCOPED_TRACE(threads);
        std::string out = dir.path("dump.tsv");
        runPython(threads, f.ref, f.bam, example("readdump.py") + " ReadDump " + shellQuote(out));
        EXPECT_EQ(readWhole(out), peer);
    }
}

// The same on the real reads of the small kit, over chr1.
TEST(PythonReads, DumpEqualsPysamOnSmallKit)
{
    REQUIRE_KIT("ref.fa", "sample.bam");
    ScratchDir dir("python-dump-kit");
    std::string out = dir.path("dump.tsv");
    runPython("-t 8 --interval chr1", smallKit + "/ref.fa", smallKit + "/sample.bam",
              example("readdump.py") + " ReadDump " + shellQuote(out));
    std::string peer = runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/python/pysam_dump.py")) +
                                  " " + shellQuote(smallKit + "/sample.bam") + " chr1");
    EXPECT_GT(peer.size(), 1000000u);
    EXPECT_TRUE(readWhole(out) == peer) << "the dump of chr1 differs from pysam's";
}

// examples/python/depth.py equals samtools depth -aa (same default filter,
// deletions and skips not counted).
TEST(PythonReads, DepthEqualsSamtools)
{
    REQUIRE_PROGRAM("samtools");
    ReadFixture& f = ReadFixture::get();
    ScratchDir dir("python-depth");
    struct Case {
        std::string ref, bam, options;
    };
    std::vector<Case> cases = {{f.ref, f.bam, "-t 1"}, {f.ref, f.bam, "-t 3 --traverse_param 1000/1000"}};
    if (kitCasesHere({"ref.fa", "sample.bam"})) {
        cases.push_back({smallKit + "/ref.fa", smallKit + "/sample.bam", "-t 1"});
        cases.push_back({smallKit + "/ref.fa", smallKit + "/sample.bam", "-t 8"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bam + " " + c.options);
        std::string out = dir.path("depth.tsv");
        runPython(c.options, c.ref, c.bam, example("depth.py") + " Depth " + shellQuote(out));
        std::string peer = dir.path("samtools.tsv");
        runCommand("samtools depth -aa " + shellQuote(c.bam) + " > " + shellQuote(peer));
        EXPECT_TRUE(readWhole(out) == readWhole(peer)) << "depth differs from samtools depth -aa";
        EXPECT_GT(readWhole(peer).size(), 1000u);
    }
}

// Purging, argument errors, reference bases (against samtools faidx) and
// the algorithm-level read source; the script checks what it can itself.
TEST(PythonReads, ContextChecks)
{
    REQUIRE_PROGRAM("samtools");
    ReadFixture& f = ReadFixture::get();
    ScratchDir dir("python-readchecks");
    std::string out = dir.path("reads.txt");
    runPython("-t 3 --traverse_param 1000/1000", f.ref, f.bam,
              shellQuote(sourcePath("tests/algo/python/scripts/reads.py")) + " Reads " + shellQuote(out) + " c2");
    std::vector<std::string> lines = splitLines(readWhole(out));
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
        std::vector<std::string> w;
        std::string word;
        for (char ch : line + " ") {
            if (ch == ' ') {
                w.push_back(word);
                word.clear();
            } else {
                word += ch;
            }
        }
        ASSERT_EQ(w.size(), 5u) << line;
        std::string region = w[1] + ":" + std::to_string(std::stoul(w[2]) + 1) + "-" + w[3];
        std::string bases =
            runCommand("samtools faidx " + shellQuote(f.ref) + " " + region + " | tail -n +2 | tr -d '\\n'");
        std::transform(bases.begin(), bases.end(), bases.begin(), [](unsigned char ch) { return std::toupper(ch); });
        EXPECT_EQ(w[4], bases) << region;
    }
    // Shorter at the contig end.
    EXPECT_EQ(splitLines(readWhole(out))[2].size(), std::string("ref c2 2990 3100 ").size() + 10);

    // Without a reference fetch_ref gives None.
    ScratchDir noref("python-noref");
    std::string script = noref.path("s.py");
    writeWhole(script, "class E:\n"
                       "    def __init__(self, ctx): self.ctx = ctx\n"
                       "    def start(self): pass\n"
                       "    def step(self, s, e): assert self.ctx.fetch_ref(s, e) is None\n"
                       "    def stop(self): pass\n"
                       "class Algo:\n"
                       "    def __init__(self, ctx): assert ctx.fetch_ref('c1', 0, 10) is None\n"
                       "    def open(self): pass\n"
                       "    def engine(self, ctx): return E(ctx)\n"
                       "    def accumulate(self, v): pass\n"
                       "    def close(self): pass\n");
    runPython("-t 2", "", f.bam, shellQuote(script));
}

// depth_rows whose lines an engine made ahead of the step (after a step
// that asked for its whole span) are the call's own, whatever the script
// asks in the step: scripts/steprows.py checks every answer against
// base_rows of depth in a cycle of six ways of calling it; here every way
// must have run, with lines, at every thread count.
TEST(PythonReads, DepthRowsMadeAheadAreTheCallsOwn)
{
    ReadFixture& f = ReadFixture::get();
    ScratchDir dir("python-steprows");
    struct Case {
        std::string ref, bam, options;
    };
    // Short steps put every way on the fixture's flagged reads (c1:160-210)
    // in one case or another.
    std::vector<Case> cases = {{f.ref, f.bam, "-t 1 --traverse_param 1000/10"},
                               {f.ref, f.bam, "-t 3 --traverse_param 700/7"},
                               {f.ref, f.bam, "-t 2 --traverse_param 1000/13"}};
    if (kitCasesHere({"ref.fa", "sample.bam"}))
        cases.push_back({smallKit + "/ref.fa", smallKit + "/sample.bam", "-t 4 --interval chr1:1-300000"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bam + " " + c.options);
        std::string out = dir.path("tally.txt");
        runPython(c.options, c.ref, c.bam,
                  shellQuote(sourcePath("tests/algo/python/scripts/steprows.py")) + " StepRows " + shellQuote(out));
        std::vector<std::string> lines = splitLines(readWhole(out));
        ASSERT_EQ(lines.size(), 6u) << readWhole(out);
        for (size_t way = 0; way < lines.size(); ++way) {
            unsigned w = 0;
            unsigned long steps = 0, bytes = 0;
            ASSERT_EQ(sscanf(lines[way].c_str(), "way %u steps %lu bytes %lu", &w, &steps, &bytes), 3) << lines[way];
            EXPECT_EQ(w, way);
            EXPECT_GT(steps, 0u) << lines[way];
            // Way 3 asks for nothing.
            EXPECT_EQ(bytes > 0, way != 3) << lines[way];
        }
    }
}
