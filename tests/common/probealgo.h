#ifndef TESTS_COMMON_PROBEALGO_H
#define TESTS_COMMON_PROBEALGO_H

// The base of the probe algorithms tests register to see what the driver
// hands an algorithm: the first argument names a text file, each engine
// writes lines into its shard's result, and the merger writes the results
// to the file in plan order. For tests linking the driver's libraries.

#include <cstdio>
#include <stdexcept>
#include <string>

#include "algo/algo/algo.h"

class TextProbe : public Algo {
public:
    // argv[1] is the output path (not needed in help mode).
    TextProbe(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
    {
        modeMask |= 1u << JOB_SHARDED_TRAVERSAL;
        if (settings->jobMode == JOB_HELP)
            return;
        if (argc < 2)
            throw std::invalid_argument(name + ": output path missing");
        path = argv[1];
    }
    void init() override
    {
        Algo::init();
        out = fopen(path.c_str(), "w");
        if (!out)
            throw std::runtime_error(name + ": cannot create " + path);
    }
    void finish() override
    {
        if (out && fclose(out) != 0)
            throw std::runtime_error(name + ": cannot write " + path);
        out = nullptr;
    }
    bool ignoresUnmappedReads() override { return false; }

    // One shard's lines.
    struct Part : public Result {
        std::string text;
    };
    // An engine whose shards each fill a Part; derived engines add lines
    // with `part->text += ...`.
    class TextEngine : public Algo::Engine {
    public:
        TextEngine(EngineContext* c, Algo* a) : Algo::Engine(c, a) {}
        void beginShard() override
        {
            Algo::Engine::beginShard();
            part = new Part;
        }
        Result* endShard() override
        {
            Result* r = part;
            part = nullptr;
            return r;
        }
        Part* part = nullptr;
    };
    void mergeResult(const Shard&, Result* r) override
    {
        Part* p = static_cast<Part*>(r);
        fwrite(p->text.data(), 1, p->text.size(), out);
        delete p;
    }

protected:
    std::string path;
    FILE* out = nullptr;
};

#endif
