// The traversal end to end: a probe algorithm, registered only in this test
// program, writes one line per shard and per step window; its merged output
// is compared with an independent model of regions, shards and windows.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "algo/algo/algo.h"
#include "driver/driver.h"
#include "common/driverrun.h"
#include "common/probealgo.h"
#include "common/files.h"
#include "common/scratchdir.h"

namespace {

// Arguments: output path, then any of "nonum" (leave shard numbers out),
// "throw" (fail in the first step of shard 1), "stall" (sleep in shard 0),
// "prefer=N" (ask for shards of N bases).
class WindowProbe : public TextProbe {
public:
    // Options are read from argv[2] on, since argv[1] is the output path.
    WindowProbe(AlgoSettings* settings, int argc, char** argv) : TextProbe(settings, argc, argv)
    {
        // In help mode the constructor stops here, so the flags below keep their defaults and no
        // argument is looked at.
        if (settings->jobMode == JOB_HELP) {
            fprintf(stderr, "WindowProbe OUT [nonum|throw|stall]...\n");
            return;
        }
        for (int i = 2; i < argc; ++i) {
            // The flags accumulate over the loop: one "nonum" clears numbers for good, and one
            // "throw" or "stall" sets its flag whatever follows.
            numbers &= strcmp(argv[i], "nonum") != 0;
            fail |= strcmp(argv[i], "throw") == 0;
            stall |= strcmp(argv[i], "stall") == 0;
            if (!strncmp(argv[i], "prefer=", 7))
                preferred = static_cast<uint32_t>(strtoul(argv[i] + 7, nullptr, 10));
        }
    }
    // 0, the default, stands for no preference. A run in which one probe returns 300000 and
    // another 0 is expected to use shards of 1000000.
    uint32_t preferredShardLength() const override { return preferred; }

    class Engine : public TextEngine {
    public:
        Engine(EngineContext* c, WindowProbe* a) : TextEngine(c, a), probe(a) {}
        void beginShard() override
        {
            // The base call comes first, then the S line, so that the S line stands ahead of the
            // shard's W lines as the model expects.
            TextEngine::beginShard();
            const Shard& s = context->shard;
            line("S", s.start, s.end);
            // By the model's numbering, number 0 is the NO_COOR shard when the run has one, and
            // otherwise the first mapped shard.
            if (probe->stall && s.number == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        void exec(Locus from, Locus to) override
        {
            // Thrown before the W line is added. Shard 1 is the first mapped shard whenever
            // NO_COOR holds number 0.
            if (probe->fail && context->shard.number == 1)
                throw std::runtime_error("probe failure in shard 1");
            line("W", from, to);
        }
        void line(const char* tag, Locus a, Locus b)
        {
            char buf[256];
            const Shard& s = context->shard;
            // Numbers start afresh in each run, so outputs of separate --shard runs can be joined
            // and compared with a whole run only without them.
            if (probe->numbers)
                snprintf(buf, sizeof(buf), "%s %s %u %u %d\n", tag, s.contig, a, b, s.number);
            else
                snprintf(buf, sizeof(buf), "%s %s %u %u\n", tag, s.contig, a, b);
            part->text += buf;
        }
        // The engines read the options through this pointer; the options are set in the
        // constructor and not changed afterwards.
        WindowProbe* probe;
    };
    Algo::Engine* createEngine(EngineContext* c) override { return new Engine(c, this); }

    bool numbers = true, fail = false, stall = false;
    uint32_t preferred = 0;
};

// A namespace-scope object, so the probe is registered during static initialization, before a test
// can name it after --algo.
TemplateAlgoBuilder<WindowProbe> probeBuilder("WindowProbe", "__INTERNAL__");

struct Contig_ {
    const char* name;
    uint32 length;
};
// With shards of 1000000 bases, chr1 gives three shards (the last of 600000), chr2 gives two (the
// last of a single base), and chr3 gives one that is shorter than a step of 1000. The lengths add
// up to 3600778.
const std::vector<Contig_> genome = {{"chr1", 2600000}, {"chr2", 1000001}, {"chr3", 777}};

// Coordinates are 0-based with the end excluded: the command line's "chr1:5-1000000" is {"chr1",
// 4, 1000000} here.
struct Span {
    std::string contig;
    uint32 start, end;
};

// The model: regions, work ranges, shards in cutting order with their
// numbers, merged in plan order with the unmapped shard last.
std::string model(const std::vector<Span>* intervals, const std::vector<Span>* shards, bool noCoor, uint32 length,
                  uint32 step, bool numbers = true)
{
    std::vector<Span> contigs;
    for (const Contig_& c : genome)
        contigs.push_back({c.name, 0, c.length});
    // An empty range stands for the unmapped reads; it still has to come out as one shard.
    if (noCoor)
        contigs.push_back({"NO_COOR", 0, 0});
    std::vector<Span> regions;
    for (const Span& c : contigs) {
        // A null list means whole contigs. With a list, contigs form the outer loop, so regions
        // follow the genome's order even when the list names chr2 before chr1; within one contig
        // the list's order stays. NO_COOR then survives only if the list names it.
        if (!intervals) {
            regions.push_back(c);
            continue;
        }
        for (const Span& iv : *intervals) {
            if (iv.contig == c.contig)
                regions.push_back({c.contig, std::max(iv.start, c.start), std::min(iv.end, c.end)});
        }
    }
    std::vector<Span> work;
    for (const Span& r : regions) {
        if (!shards) {
            work.push_back(r);
            continue;
        }
        // Each region is intersected with every shard range of its contig, and empty intersections
        // are dropped. For example, 4-1000000 cut by 500000-2100000 leaves 500000-1000000.
        for (const Span& p : *shards) {
            if (p.contig != r.contig)
                continue;
            // NO_COOR is matched by name alone, because its 0-0 range would fail the overlap test
            // below.
            if (r.contig == "NO_COOR")
                work.push_back(r);
            else if (std::max(r.start, p.start) < std::min(r.end, p.end))
                work.push_back({r.contig, std::max(r.start, p.start), std::min(r.end, p.end)});
        }
    }
    std::string mapped, unmapped;
    int number = 0;
    // Mapped shards are numbered after the unmapped one: with one NO_COOR item they start at 1,
    // without it at 0.
    for (const Span& w : work)
        number += w.contig == "NO_COOR";
    char buf[256];
    for (const Span& w : work) {
        std::string& out = w.contig == "NO_COOR" ? unmapped : mapped;
        // 64 bits wide, so that adding the shard length or the step near the top of the uint32
        // range cannot wrap.
        uint64 s = w.start;
        // The body runs once even for an empty range, which is how NO_COOR gets its single line "S
        // NO_COOR 0 0 0". A plain while loop would lose it.
        do {
            uint32 e = (uint32)std::min<uint64>(s + length, w.end);
            int num = w.contig == "NO_COOR" ? 0 : number++;
            auto line = [&](const char* tag, uint32 a, uint32 b) {
                if (numbers)
                    snprintf(buf, sizeof(buf), "%s %s %u %u %d\n", tag, w.contig.c_str(), a, b, num);
                else
                    snprintf(buf, sizeof(buf), "%s %s %u %u\n", tag, w.contig.c_str(), a, b);
                out += buf;
            };
            line("S", (uint32)s, e);
            if (w.contig != "NO_COOR") {
                // Windows start at the shard's own start, and the last one is cut at its end: a
                // shard of 250000 with a step of 333 has 750 full windows and one of 250 bases.
                for (uint64 p = s; p < e; p += step)
                    line("W", (uint32)p, (uint32)std::min<uint64>(p + step, e));
            }
            s += length;
        } while (s < w.end);
    }
    // The unmapped text goes last although its shard has number 0.
    return mapped + unmapped;
}

class Traversal : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch = new ScratchDir("traversal");
        dir = scratch->dir();
        // Both streams close when this function returns, so the files are complete on disk before
        // the first test runs the driver.
        std::ofstream fa(dir + "/ref.fa"), fai(dir + "/ref.fa.fai");
        uint64 offset = 0;
        const int width = 60;
        std::string line(width, 'A');
        for (const Contig_& c : genome) {
            std::string head = std::string(">") + c.name + "\n";
            fa << head;
            // The index needs the byte offset of each contig's first base, so the header is
            // counted before the .fai line is written. For chr1 that is 6, the length of ">chr1"
            // and its newline.
            offset += head.size();
            fai << c.name << '\t' << c.length << '\t' << offset << '\t' << width << '\t' << width + 1 << '\n';
            for (uint32 done = 0; done < c.length; done += width) {
                uint32 n = std::min<uint32>(width, c.length - done);
                fa.write(line.data(), n);
                fa << '\n';
                // Counts the bases plus the newline. chr1 takes 43334 lines, so its bases end at
                // byte 2643340, and after another 6-byte header chr2's start at 2643346.
                offset += n + 1;
            }
        }
    }
    static void TearDownTestSuite()
    {
        delete scratch;
        scratch = nullptr;
    }

    struct Outcome {
        int status;
        std::string err;
        std::string out;
    };

    // Runs the command in a child process, so that each run starts from a
    // fresh process state and may end the process as it pleases.
    Outcome run(std::vector<std::string> args, const std::vector<std::string>& probeArgs = {})
    {
        std::string out = dir + "/probe.txt";
        // All runs share this path; removing the file first keeps a failed run from being judged
        // by the output of an earlier one.
        unlink(out.c_str());
        // The reference goes in front and the probe at the very end, so that probeArgs land behind
        // the probe's output path and reach this probe, not another --algo given in args.
        args.insert(args.begin(), {"-r", dir + "/ref.fa"});
        args.push_back("--algo");
        args.push_back("WindowProbe");
        args.push_back(out);
        args.insert(args.end(), probeArgs.begin(), probeArgs.end());
        Outcome o;
        ChildResult r = runDriver(args);
        o.status = r.status;
        o.err = r.err;
        o.out = readWhole(out);
        return o;
    }

    static ScratchDir* scratch;
    static std::string dir;
};

ScratchDir* Traversal::scratch = nullptr;
std::string Traversal::dir;

TEST_F(Traversal, WholeGenomeSameForEveryThreadCountAndPolicy)
{
    // Runs without --traverse_param are held to shards of 1000000 and steps of 1000. Thread count,
    // steal policy, grouping and scheduler limits must not change a byte.
    const std::string expect = model(nullptr, nullptr, true, 1000000, 1000);
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    } cases[] = {
        {{"-t", "1"}, expect},
        {{"-t", "2"}, expect},
        {{"-t", "8"}, expect},
        {{"-t", "8", "--inter_traverse_group_steal_policy", "least", "--intra_traverse_group_steal_policy", "first"},
         expect},
        {{"-t", "8", "--inter_traverse_group_steal_policy", "most", "--intra_traverse_group_steal_policy", "random"},
         expect},
        {{"-t", "8", "--traverse_group_ref_len", "1"}, expect},
        {{"-t", "8", "--traverse_group_chr_num", "1"}, expect},
        {{"-t", "8", "--scheduler_capacity", "1", "--scheduler_memory_capacity", "1K"}, expect},
        {{"-t", "8", "--traverse_param", "250000/333"}, model(nullptr, nullptr, true, 250000, 333)},
        {{"-t", "3", "--skip_no_coor", "--traverse_param", "100000/7777"},
         model(nullptr, nullptr, false, 100000, 7777)},
    };
    for (const Case& c : cases) {
        Outcome o = run(c.args);
        std::string label;
        for (const std::string& a : c.args)
            label += a + " ";
        ASSERT_EQ(o.status, 0) << label << o.err;
        // Compared as a bool so that a mismatch prints the first 400 characters, not both texts in
        // full.
        EXPECT_TRUE(o.out == c.expect) << label << "\n" << o.out.substr(0, 400);
        // 3600778 is the sum of the three contig lengths. NO_COOR adds no bases, so the figure
        // also holds under --skip_no_coor.
        EXPECT_NE(o.err.find(" intervals 3600778 bases\n"), std::string::npos) << label << o.err;
    }
}

TEST_F(Traversal, ShardLengthAnAlgorithmPrefers)
{
    // The run takes it unless --traverse_param sets a length, or another
    // algorithm of the run asks for none.
    const std::string other = dir + "/other.txt";
    // The third case sets the same length as the default, which must still win over the preferred
    // 300000. In the fourth, the first probe gets no prefer= argument and so returns 0.
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    } cases[] = {
        {{"-t", "4"}, model(nullptr, nullptr, true, 300000, 1000)},
        {{"-t", "4", "--traverse_param", "250000/333"}, model(nullptr, nullptr, true, 250000, 333)},
        {{"-t", "4", "--traverse_param", "1000000/1000"}, model(nullptr, nullptr, true, 1000000, 1000)},
        {{"-t", "4", "--algo", "WindowProbe", other}, model(nullptr, nullptr, true, 1000000, 1000)},
    };
    for (const Case& c : cases) {
        Outcome o = run(c.args, {"prefer=300000"});
        std::string label;
        for (const std::string& a : c.args)
            label += a + " ";
        ASSERT_EQ(o.status, 0) << label << o.err;
        EXPECT_TRUE(o.out == c.expect) << label << "\n" << o.out.substr(0, 400);
    }
}

TEST_F(Traversal, StalledFirstShardUnderBackPressure)
{
    // While shard 0 sleeps, the 38 mapped shards (26, 11 and 1) meet a queue limited to one entry
    // and 1K; the merged order must still hold.
    Outcome o = run({"-t", "4", "--traverse_param", "100000/5000", "--scheduler_capacity", "1",
                     "--scheduler_memory_capacity", "1K"},
                    {"stall"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out == model(nullptr, nullptr, true, 100000, 5000));
}

TEST_F(Traversal, ShardedRunsConcatenateToTheWholeRun)
{
    std::string whole = run({"-t", "4"}, {"nonum"}).out;
    ASSERT_EQ(whole, model(nullptr, nullptr, true, 1000000, 1000, false));
    std::string joined;
    // The cut in chr1 falls on a multiple of 1000000, so each part is cut into the same shards and
    // windows as the whole run. The parts are listed in output order, with NO_COOR last.
    for (const char* part : {"chr1:1-1000000", "chr1:1000001-2600000,chr2", "chr3,NO_COOR"}) {
        Outcome o = run({"-t", "4", "--shard", part}, {"nonum"});
        ASSERT_EQ(o.status, 0) << part << o.err;
        joined += o.out;
    }
    EXPECT_TRUE(joined == whole);
}

TEST_F(Traversal, IntervalsIntersectShards)
{
    std::vector<Span> intervals = {{"chr1", 4, 1000000}, {"chr1", 1999999, 2600000}, {"chr2", 99, 200000}};
    // What remains is chr1 500000-1000000 and 1999999-2100000, and chr2 99-150000: 500000 + 100001
    // + 149901 = 749902 bases, the total looked for below.
    std::vector<Span> shards = {{"chr1", 500000, 2100000}, {"chr2", 0, 150000}};
    Outcome o = run({"-t", "3", "--interval", "chr2:100-200000,chr1:5-1000000,chr1:2000000-2700000,chrX:1-10",
                     "--shard", "chr1:500001-2100000", "--shard", "chr2:1-150000"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out == model(&intervals, &shards, false, 1000000, 1000)) << o.out.substr(0, 600);
    EXPECT_NE(o.err.find("Unknown contig chrX, ignored\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Error"), std::string::npos) << o.err;
    // Regions before the intersection, bases after it.
    EXPECT_NE(o.err.find("contig: 3 intervals 749902 bases\n"), std::string::npos) << o.err;
}

TEST_F(Traversal, NothingToTraverse)
{
    // The only interval names an unknown contig, which is ignored, so no region is left and the
    // run is refused with status 1.
    Outcome o = run({"--interval", "chrX:1-10"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("Empty input intervals\n"), std::string::npos) << o.err;
}

TEST_F(Traversal, ExceptionInAnEngineEndsTheRunWith255)
{
    Outcome o = run({"-t", "2", "--traverse_param", "100000/1000"}, {"throw"});
    EXPECT_EQ(o.status, 255);
    EXPECT_NE(o.err.find("probe failure in shard 1\n"), std::string::npos) << o.err;
}

TEST_F(Traversal, ProgressLines)
{
    Outcome o = run({"-t", "2", "--progress", "2", "--skip_no_coor"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::istringstream lines(o.err);
    std::string l;
    int shardLines = 0, progressLines = 0, lastPct = 0;
    while (std::getline(lines, l)) {
        int n, pct;
        char contig[64];
        unsigned a, b;
        double secs;
        long reads;
        int mem;
        // Seven conversions mark a shard line; the width of 63 leaves room for the terminating
        // null in contig.
        if (sscanf(l.c_str(), "%d: %63[^:]:%u-%u finished in %lf s, %ld reads, mem = %dM", &n, contig, &a, &b, &secs,
                   &reads, &mem) == 7) {
            ++shardLines;
        } else if (sscanf(l.c_str(), "progress %d%% @", &pct) == 1) {
            // Each progress line must enter a new band of five percent: 12 followed by 15 passes
            // (2, then 3), 12 followed by 14 does not. The first line must already be at 5 or
            // more.
            EXPECT_GT(pct / 5, lastPct / 5) << l;
            lastPct = pct;
            EXPECT_NE(l.find(", elapsed "), std::string::npos) << l;
            EXPECT_NE(l.find("s, est remaining "), std::string::npos) << l;
            EXPECT_NE(l.find("MB, user "), std::string::npos) << l;
            EXPECT_NE(l.find(", output queue size "), std::string::npos) << l;
            ++progressLines;
        }
    }
    // The shards of chr1, chr2 and chr3 at the default length; --skip_no_coor keeps the unmapped
    // shard out of the count.
    EXPECT_EQ(shardLines, 3 + 2 + 1);
    EXPECT_GE(progressLines, 3);
    EXPECT_EQ(lastPct, 100);
    // An interval of 0 must silence both the progress lines and the per-shard lines.
    o = run({"-t", "2", "--progress", "0"});
    EXPECT_EQ(o.err.find("\nprogress "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(" finished in "), std::string::npos);
}

}  // namespace
