#ifndef TESTS_READDATA_WRITERTESTUTIL_H
#define TESTS_READDATA_WRITERTESTUTIL_H

// Checks shared by the BAM writer tests: an output and its index compared
// with the fixture through samtools.

#include <gtest/gtest.h>

#include <string>

#include "bamfixture.h"
#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/outputheader.h"

// Every record of the fixture, in file order, and its header.
struct FixtureRecords {
    BamHeader* header = nullptr;
    std::vector<BamRecord*> records;
    FixtureRecords()
    {
        BAMImpl in(BamFixture::get().bam);
        in.open("r");
        in.readHeader();
        header = dupBamHeader(in.header);
        BamRecord* r = nullptr;
        while (in.readRecord(&r) > 0) {
            records.push_back(r);
            r = nullptr;
        }
        freeBamRecord(r);
    }
    ~FixtureRecords()
    {
        for (BamRecord* r : records)
            freeBamRecord(r);
        destroyBamHeader(header);
        free(header);
    }
    static FixtureRecords& get()
    {
        static FixtureRecords f;
        return f;
    }
};

inline BamHeader* outputHeader()
{
    OutputHeaderSource src = OutputHeaderSource::fromBamHeader(FixtureRecords::get().header);
    OutputHeaderBuilder b(&src);
    b.addProgramLine("ReadWriter", "driver --algo ReadWriter", "");
    return b.build();
}

inline void freeHeader(BamHeader* h)
{
    destroyBamHeader(h);
    free(h);
}

// The output holds the fixture's records, passes the peers' checks, and
// its index (at indexPath) answers like samtools' index of the fixture.
inline void expectSameAsFixture(const std::string& out, const std::string& indexPath, bool withReads = true)
{
    const std::string in = BamFixture::get().bam;
    int status = 0;
    std::string qc = BamFixture::sh("samtools quickcheck -v '" + out + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << qc;
    BamFixture::sh("bgzip -t '" + out + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << "bgzip -t " << out;
    std::string header = BamFixture::sh("samtools view -H '" + out + "'");
    EXPECT_NE(header.find("@PG\tID:ReadWriter\tVN:"), std::string::npos) << header;
    EXPECT_NE(header.find("@SQ\tSN:chr3\tLN:50000\n"), std::string::npos) << header;
    if (!withReads) {
        EXPECT_EQ(BamFixture::sh("samtools view -c '" + out + "'"), "0\n");
        return;
    }
    EXPECT_TRUE(BamFixture::sh("samtools view '" + out + "'") == BamFixture::sh("samtools view '" + in + "'"))
        << "records differ: " << out;
    // idxstats reads out + ".bai"; make sure it is ours.
    if (indexPath != out + ".bai")
        BamFixture::sh("cp '" + indexPath + "' '" + out + ".bai'");
    EXPECT_EQ(BamFixture::sh("samtools idxstats '" + out + "'"), BamFixture::sh("samtools idxstats '" + in + "'"));
    std::string regions;
    for (const auto& w : randomWindows(100, 5))
        regions += " " + regionText(w[0], w[1], w[2]);
    regions += " '*'";
    EXPECT_TRUE(BamFixture::sh("samtools view -X '" + out + "' '" + indexPath + "'" + regions + " | cut -f1") ==
                BamFixture::sh("samtools view '" + in + "'" + regions + " | cut -f1"))
        << "region queries differ: " << out;
    FAHandle* ref = nullptr;
    std::unique_ptr<BAMHandle> h(openAlignmentFile(out, ref, true));
    EXPECT_EQ(h->recordCount(), static_cast<int64>(FixtureRecords::get().records.size()));
}

#endif
