// The driver with one more algorithm, "ReadCountProbe": its engine takes the
// reads of every step window (and the unmapped batches) from the read window
// exactly as ReadWriter does, counts those that start in the window, and
// writes nothing. Timing it beside ReadWriter separates the traversal (input
// decoding, read window, reads) from the writing.
//   traversal_probe DRIVER_ARGS... --algo ReadCountProbe
#include <atomic>
#include <cstdio>
#include <list>

#include "algo/algo/algo.h"
#include "driver/driver.h"
#include "algo/algo/readwriteralgo/readwriteralgo.h"
#include "readdata/reads/read.h"
#include "readdata/window/readcache.h"
#include "readdata/reads/readpool.h"

namespace {

std::atomic<long> readsSeen{0};

class ReadCountProbe : public Algo {
public:
    ReadCountProbe(AlgoSettings* settings, int, char** argv) : Algo(settings, argv[0]) {}

    class Engine : public Algo::Engine {
    public:
        using Algo::Engine::Engine;
        ~Engine() override { readsSeen += seen; }
        void exec(Locus from, Locus to) override
        {
            spanStart = to;
            if (!context->reads)
                return;
            fetched.clear();
            context->reads->fetchReads(from, to, static_cast<uint32>(ReadWriterAlgo::readMask), fetched);
            for (const Read* r : fetched)
                seen += r->pos >= from;
            // As ReadWriter: the list nodes go back to the window, so the
            // probe times the traversal and not the system allocator.
            context->reads->recycle(fetched);
        }
        void processUnmapped() override
        {
            if (!context->reads)
                return;
            fetched.clear();
            seen += context->reads->fetchReadsByFlags(static_cast<uint32>(ReadWriterAlgo::readMask), fetched);
            context->reads->recycle(fetched);
        }
        Result* endShard() override { return nullptr; }

        std::list<Read*> fetched;
        long seen = 0;
    };

    Algo::Engine* createEngine(EngineContext* c) override { return new Engine(c, this); }
    void mergeResult(const Shard&, Result* r) override { delete r; }
    bool ignoresUnmappedReads() override { return false; }
    void finish() override
    {
        fprintf(stderr, "ReadCountProbe: %ld reads, %zu read blocks carved\n", readsSeen.load(),
                ReadPool::blocksCarved());
    }
};

TemplateAlgoBuilder<ReadCountProbe> builder("ReadCountProbe", "__INTERNAL__");

}  // namespace

int main(int argc, char** argv)
{
    return driverMain(argc, argv);
}
