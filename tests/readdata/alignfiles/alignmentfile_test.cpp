// Opening an alignment input: BAM or CRAM is told by the file's first
// bytes, never by its name, and a CRAM needs a reference.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/reference/fahandle.h"
#include "readdata/scratchfiles.h"

namespace {

// Has samtools write a CRAM under a .bam name and copies a BAM to a .cram name, then checks that
// detection, the class of the opened handle and the record count follow the content. The counting
// helper reads the header before the records and reuses one record buffer, freed after the loop,
// so it needs a freshly opened handle to count the whole file.
int64_t recordsOf(BAMHandle* h)
{
    h->readHeader();
    BamRecord* r = nullptr;
    int64_t n = 0;
    while (h->readRecord(&r) > 0)
        ++n;
    freeBamRecord(r);
    return n;
}

}  // namespace

TEST(AlignmentFile, FormatComesFromTheFirstBytes)
{
    ScratchDir d("alignfile");
    const std::string data = std::string(TV_SOURCE_DIR) + "/tests/e2e/data/";
    const std::string cramNamedBam = d.path("cram.bam"), bamNamedCram = d.path("bam.cram");
    runCommand("samtools view -C -T '" + data + "ref.fa' -o '" + cramNamedBam + "' '" + data + "sample.bam'");
    runCommand("cp '" + data + "sample.bam' '" + bamNamedCram + "'");
    const int64_t records = std::stoll(runCommand("samtools view -c '" + data + "sample.bam'"));
    ASSERT_GT(records, 0);

    EXPECT_TRUE(is_cram_file(cramNamedBam.c_str()));
    EXPECT_FALSE(is_cram_file(bamNamedCram.c_str()));
    EXPECT_FALSE(is_cram_file(d.path("missing").c_str()));
    // One byte short of a file definition is no CRAM file.
    const std::string shortCram = d.path("short.cram");
    // The explicit length 6 keeps the NUL in the literal, which a plain C string would end at.
    // With 19 more bytes the file has 25, and a CRAM file definition takes 26.
    writeWhole(shortCram, std::string("CRAM\3\0", 6) + std::string(19, 'x'));
    EXPECT_FALSE(is_cram_file(shortCram.c_str()));

    std::unique_ptr<FAHandle> fa(new FAHandle((data + "ref.fa").c_str()));
    FAHandle* ref = fa.get();
    std::unique_ptr<BAMHandle> cram(openAlignmentFile(cramNamedBam, ref, false));
    EXPECT_NE(dynamic_cast<CRAMImpl*>(cram.get()), nullptr);
    EXPECT_EQ(recordsOf(cram.get()), records);
    std::unique_ptr<BAMHandle> bam(openAlignmentFile(bamNamedCram, ref, false));
    EXPECT_EQ(dynamic_cast<CRAMImpl*>(bam.get()), nullptr);
    EXPECT_EQ(recordsOf(bam.get()), records);
    // The CRAM handle was opened with ref, so it is destroyed before the cache kept for that
    // reference is released, and fa outlives both.
    cram.reset();
    releaseReferenceCache(ref);

    FAHandle* none = nullptr;
    EXPECT_NE(errorOf([&] { delete openAlignmentFile(cramNamedBam, none, true); }).find("cram input needs reference"),
              std::string::npos);
}
