// The Realigner's engine with its cleaning replaced by a mover that shifts
// chosen reads of every target left by up to 200 bases: every read is
// written exactly once and in order, mates follow, and the output is the
// same whatever the shards, also for reads moved across a shard seam.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/realign/realigner.h"
#include "common/driverrun.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/reads/read.h"

namespace {

// Moves one read in three, chosen by name and flag, so every shard that
// sees a target makes the same choice.
class MoverEngine : public Realigner::Engine {
public:
    using Realigner::Engine::Engine;
    // Stands in for the real cleaning: it fills `moved` from the reads alone and ignores the
    // target, so where the shards are cut cannot change which reads are picked.
    void cleanReads(const TargetEvent&, const std::vector<const Read*>& reads, RealignedMap& moved) override
    {
        for (const Read* r : reads) {
            // A 32-bit FNV-1a hash over the name. It depends on nothing but its input, so the
            // choice repeats across threads and runs.
            uint32 h = 2166136261u;
            for (const char* c = r->name; *c; ++c)
                h = (h ^ static_cast<uint8_t>(*c)) * 16777619u;
            // Mates share a name; mixing in the flag lets one move while the other stays.
            h ^= r->flag;
            if (h % 3)
                continue;
            // The shift is 1 to 200 bases, capped at the read's position so that the new start is
            // never negative. A hash of 450 gives 51, but a read at 30 moves only 30, to 0.
            int32 k = std::min<int32>(1 + static_cast<int32>(h % 200), static_cast<int32>(r->pos));
            int lc = 0, tc = 0;
            r->countClippedQuals(lc, tc, 0);
            AlignedRead* a = new AlignedRead(r, lc, tc);
            a->newStart = static_cast<int32>(r->pos) - k;
            // The CIGAR stays as it was; only the start changes, which is enough to disturb order
            // and mate fields.
            a->newCigar.assign(r->cigar, r->cigar + r->nCigar);
            moved[r] = a;
        }
    }
};

class RealignerMover : public Realigner {
public:
    using Realigner::Realigner;
    // Swaps in the mover engine and keeps the part writer around it, so the code that orders and
    // writes reads is what gets tested.
    Algo::Engine* createEngine(EngineContext* context) override
    {
        return withPartWriter(new MoverEngine(context, this), context);
    }
};

// Registers the class under the name that move() passes to --algo.
TemplateAlgoBuilder<RealignerMover> moverBuilder("RealignerMover");

std::string script(const std::string& name)
{
    return "/usr/bin/python3 " + shellQuote(std::string(TV_SOURCE_DIR) + "/tests/e2e/" + name);
}

// The input files are generated once, at the first get(), and their directory lives until the
// program ends, so all runs read the same data.
struct Fixture {
    ScratchDir dir;
    Fixture() { runCommand(script("make_realign_reads.py") + " " + shellQuote(dir.path(""))); }
    static Fixture& get()
    {
        static Fixture f;
        return f;
    }
};

std::string move(const ScratchDir& d, const std::string& name, const std::vector<std::string>& driverOptions,
                 int32 maxInsert)
{
    Fixture& f = Fixture::get();
    std::vector<std::string> args = driverOptions;
    std::string out = d.path(name);
    args.insert(args.end(),
                {"-r", f.dir.path("ref.fa"), "-i", f.dir.path("reads.bam"), "--algo", "RealignerMover", "-k",
                 f.dir.path("known.vcf.gz"), "--max_isize_for_matefix", std::to_string(maxInsert), out});
    // A failure is only recorded with EXPECT, because gtest's ASSERT macros need a function
    // returning void.
    ChildResult r = runDriver(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
}

TEST(RealignerSeams, MovedReadsAreWrittenOnceInOrder)
{
    Fixture& f = Fixture::get();
    const std::string in = f.dir.path("reads.bam");
    ScratchDir d;
    // The mates check runs only for the nonzero limit.
    for (int32 maxInsert : {0, 3000}) {
        SCOPED_TRACE(maxInsert);
        std::string base = move(d, "t8.bam", {"-t", "8"}, maxInsert);
        runCommand("samtools quickcheck " + shellQuote(base));
        runCommand(script("realign_check.py") + " conserve " + shellQuote(in) + " " + shellQuote(base) + " + same " +
                   shellQuote(in) + " " + shellQuote(base) + (maxInsert ? " + mates " + shellQuote(base) : ""));
        // Sorted, and reads moved across a seam of 3000-base shards.
        EXPECT_EQ(runCommand("samtools view " + shellQuote(base) +
                             " | awk '$3 != c { c = $3; p = 0 } $4 < p { print } { p = $4 }'"),
                  "");
        // A moved read is recognised by its OP tag, which holds the 1-based position it had
        // before. The lower bound keeps the test from passing when hardly anything moved.
        int moved = std::stoi(runCommand("samtools view " + shellQuote(base) + " | grep -o 'OP:i:[0-9]*' | wc -l"));
        EXPECT_GT(moved, 300);
        // Counts reads whose old and new positions fall into different 3000-base blocks, for
        // example from 3050 to 2950, block 1 to block 0.
        int across =
            std::stoi(runCommand("samtools view " + shellQuote(base) +
                                 " | awk '{ for (i = 12; i <= NF; i++) if ($i ~ /^OP:i:/) { o = substr($i, 6); "
                                 "if (int((o - 1) / 3000) != int(($4 - 1) / 3000)) n++ } } END { print n + 0 }'"));
        EXPECT_GT(across, 3);
        const std::string reference = runCommand("samtools view " + shellQuote(base));
        // Thread count and shard layout both vary, and 5000 puts the seams elsewhere than 3000.
        // Each output must match the 8-thread run as text, record for record.
        for (const std::vector<std::string>& options :
             std::vector<std::vector<std::string>>{{"-t", "1"},
                                                   {"-t", "4", "--traverse_param", "3000/500"},
                                                   {"-t", "3", "--traverse_param", "5000/250"}}) {
            SCOPED_TRACE(options.back());
            std::string out = move(d, "p.bam", options, maxInsert);
            EXPECT_EQ(runCommand("samtools view " + shellQuote(out)), reference);
        }
    }
}

}  // namespace
