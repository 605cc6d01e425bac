// The writers of reads by format name: "bam" in any case makes the BAM
// writers, any other name the CRAM writers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readdata/bam/bamwriter.h"
#include "readdata/bam/parallelbamwriter.h"
#include "readdata/alignfiles/readwriterfactory.h"
#include "readdata/cram/cramwriter.h"
#include "readdata/reference/fahandle.h"
#include "readdata/scratchfiles.h"

// Asks both factory functions for a writer under several spellings of a format name and tells the
// concrete class by dynamic_cast, since they return base pointers. The reference handle is
// declared before the loops and so outlives the writers that are given its raw pointer. Both
// writers of an iteration are destroyed at its end, before the next spelling uses the same paths
// again.
TEST(ReadWriterFactory, FormatNameChoosesTheWriter)
{
    ScratchDir d("rwfactory");
    std::unique_ptr<FAHandle> fa(new FAHandle((std::string(TV_SOURCE_DIR) + "/tests/e2e/data/ref.fa").c_str()));
    FAHandle* ref = fa.get();
    for (const char* name : {"bam", "BAM", "Bam"}) {
        std::unique_ptr<ReadWriter> w(createReadWriter(d.path("w.bam"), ref, {}, name));
        EXPECT_NE(dynamic_cast<BamWriter*>(w.get()), nullptr) << name;
        std::unique_ptr<ParallelReadWriter> p(createParallelReadWriter(d.path("p.bam"), ref, {}, name));
        EXPECT_NE(dynamic_cast<ParallelBamWriter*>(p.get()), nullptr) << name;
    }
    // The upper-case spelling must not matter here either, for the single and the parallel writer
    // alike.
    for (const char* name : {"cram", "CRAM"}) {
        std::unique_ptr<ReadWriter> w(createReadWriter(d.path("w.cram"), ref, {}, name));
        EXPECT_NE(dynamic_cast<CramWriter*>(w.get()), nullptr) << name;
        std::unique_ptr<ParallelReadWriter> p(createParallelReadWriter(d.path("p.cram"), ref, {}, name));
        EXPECT_NE(dynamic_cast<ParallelCramWriter*>(p.get()), nullptr) << name;
    }
}
