#ifndef TESTS_READDATA_RECORDTESTUTIL_H
#define TESTS_READDATA_RECORDTESTUTIL_H

// Helpers shared by the record, read and SAM tests: a scratch folder, shell
// commands run through the peers (samtools, pysam), and the one-line record
// dump that the pysam script prints as well.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/samhandle.h"

inline std::string fixturePath()
{
    return sourcePath("tests/readdata/data/records.sam");
}

inline std::string peerScript()
{
    return "/usr/bin/python3 " + sourcePath("tests/readdata/pysam_records.py");
}

inline std::vector<std::string> readLines(const std::string& path)
{
    return splitLines(readWhole(path));
}

inline std::string hex(const uint8_t* p, size_t n)
{
    if (n == 0)
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xf];
    }
    return s;
}

// The fields the pysam script prints, in its order.
inline std::string dumpRecord(const BamRecord& r)
{
    std::ostringstream o;
    o << r.qname() << ' ' << r.flag << ' ' << r.tid << ' ' << r.pos << ' ' << r.bin << ' ' << int(r.qual) << ' '
      << r.mtid << ' ' << r.mpos << ' ' << r.isize << ' ' << r.nCigar << ' '
      << hex(reinterpret_cast<const uint8_t*>(r.cigar()), 4 * r.nCigar) << ' ' << r.seqLen << ' '
      << hex(r.seq(), (r.seqLen + 1) / 2) << ' ' << hex(r.quals(), r.seqLen) << ' ' << hex(r.aux(), r.auxLen) << ' ';
    std::string letters(r.seqLen, '?');
    r.decodeSeq(&letters[0], 0);
    o << (letters.empty() ? "*" : letters);
    return o.str();
}

// Every record of a SAM file; fails the test on a parse error.
inline std::vector<BamRecord*> readSam(const std::string& path)
{
    std::vector<BamRecord*> out;
    SAMHandle sam(path.c_str());
    sam.open("r");
    sam.readHeader();
    for (;;) {
        BamRecord* r = nullptr;
        int rc = sam.readRecord(r);
        if (rc == -1) {
            freeBamRecord(r);
            break;
        }
        EXPECT_EQ(rc, 1) << "record " << out.size();
        out.push_back(r);
    }
    sam.close();
    return out;
}

inline void freeAll(std::vector<BamRecord*>& records)
{
    for (BamRecord* r : records)
        freeBamRecord(r);
    records.clear();
}

// A record made from one SAM line under a one-contig header.
inline BamRecord* recordFromSam(const std::string& line)
{
    ScratchDir dir("record");
    writeWhole(dir.path("one.sam"), "@SQ\tSN:chr1\tLN:1000000\n@SQ\tSN:chr2\tLN:1000000\n" + line + "\n");
    std::vector<BamRecord*> rs = readSam(dir.path("one.sam"));
    EXPECT_EQ(rs.size(), 1u);
    return rs.empty() ? nullptr : rs[0];
}

#endif
