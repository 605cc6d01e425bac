// The read spans of both passes as their options set them: readahead and
// readbehind defaults, each alone and both.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/dedup/locuscollector.h"
#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/scratchfiles.h"
#include "readdata/window/readcache.h"

namespace {

// Builds a LocusCollector from a command line over the sample BAM and checks the read spans it
// ends up with. Inputs must outlive the collector: its settings hold a bare pointer to the cache,
// which was itself made from the bare BAM handle.
struct Inputs {
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadCache> cache;
    AlgoSettings settings;
    Inputs()
    {
        FAHandle* ref = nullptr;
        bam.reset(openAlignmentFile(std::string(TV_SOURCE_DIR) + "/tests/e2e/data/sample.bam", ref, true));
        cache.reset(new ReadCache(std::vector<BAMHandle*>{bam.get()}));
        settings.reads = cache.get();
    }
};

// The pointers lead into the strings of w, so w must stay alive and unchanged while they are in
// use.
std::vector<char*> words(std::vector<std::string>& w)
{
    std::vector<char*> out;
    for (std::string& s : w)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

TEST(DedupOptions, ReadSpans)
{
    Inputs in;
    ScratchDir d;
    // With no readbehind given, it comes out as twice the readahead: 300 gives 600. Zeros give the
    // same 600 and 1200 as no options.
    const struct Case {
        std::vector<std::string> options;
        int readahead, readbehind;
    } cases[] = {
        {{}, 600, 1200},
        {{"--readahead", "0", "--readbehind", "0"}, 600, 1200},
        {{"--readahead", "300"}, 300, 600},
        {{"--readahead", "100"}, 100, 200},
        {{"--readbehind", "50"}, 600, 50},
    };
    for (const Case& c : cases) {
        std::vector<std::string> w = {"LocusCollector"};
        w.insert(w.end(), c.options.begin(), c.options.end());
        w.push_back(d.path("score.txt.gz"));
        std::vector<char*> argv = words(w);
        LocusCollector lc(&in.settings, static_cast<int>(w.size()), argv.data());
        EXPECT_EQ(lc.readahead, c.readahead);
        EXPECT_EQ(lc.readbehind, c.readbehind);
    }
}

}  // namespace
