#ifndef TESTS_ALGO_VCALGO_SITETESTUTIL_H
#define TESTS_ALGO_VCALGO_SITETESTUTIL_H

// Small builders for called-site tests: reads from a start, a CIGAR text and
// bases; a header with samples; a site over them; and a look at one FORMAT or
// INFO key of a record as comma-joined text.

#include <cmath>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/vcalgo/site/allelecountresult.h"
#include "algo/vcalgo/site/variantsite.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

// Reads of the tests carry their sample index in inputIndex.
inline int testSampleIndex(const Read& read)
{
    return read.inputIndex;
}

struct TestRead {
    std::string bases;
    std::vector<uint8_t> quals;
    std::vector<uint32_t> cigar;
    Read read;

    // cigar like "5M2D3M"; every base gets quality q.
    TestRead(uint32_t pos, const std::string& cigarText, const std::string& b, int sample = 0, uint8_t mapq = 60,
             uint16_t flag = 0, uint8_t q = 30)
        : bases(b), quals(b.size(), q)
    {
        uint32_t refLen = 0;
        for (size_t i = 0; i < cigarText.size();) {
            uint32_t n = 0;
            while (isdigit(static_cast<unsigned char>(cigarText[i])))
                n = n * 10 + (cigarText[i++] - '0');
            char op = cigarText[i++];
            int code = op == 'M' ? 0 : op == 'I' ? 1 : op == 'D' ? 2 : op == 'S' ? 4 : op == 'H' ? 5 : 0;
            if (op == 'M' || op == 'D')
                refLen += n;
            cigar.push_back(n << 4 | code);
        }
        read.basesPtr = bases.c_str();
        read.qualsPtr = quals.data();
        read.length = static_cast<int32_t>(bases.size());
        read.mapq = mapq;
        read.flag = flag;
        read.pos = pos;
        read.end = pos + refLen;
        read.cigar = cigar.data();
        read.nCigar = static_cast<int32_t>(cigar.size());
        read.inputIndex = sample;
    }
};

typedef std::vector<std::unique_ptr<TestRead>> TestReads;

inline VCFHeader headerWithSamples(int n)
{
    VCFHeader h;
    for (int i = 0; i < n; ++i)
        h.addSample(("S" + std::to_string(i)).c_str());
    return h;
}

inline std::string joined(const VCFValueList& v)
{
    if (v.empty())
        return "<none>";
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + v[i];
    return s;
}

inline std::string fmt(const VCFRecord& r, const char* sample, const char* key)
{
    return joined(r.getFormat(sample, key));
}

inline std::string info(const VCFRecord& r, const char* key)
{
    return joined(r.getInfo(key));
}

// Likelihoods whose PLs are exactly the given values.
inline std::vector<double> fromPL(const std::vector<int>& pl)
{
    std::vector<double> l;
    for (int p : pl)
        l.push_back(-p / 10.0);
    return l;
}

// One site of nSamples diploid samples over REF and the given ALTs, with the
// reads, pileup and read clips a test gives it.
struct SiteFixture {
    Allele ref;
    std::vector<Allele> alts;
    VCFHeader header;
    std::vector<GenotypeLikelihoods> gls;
    AlleleCountResult ac;
    AlgoSettings ctx;
    VariantSite site;
    VCFRecord rec;
    std::list<Read*> pileup;
    TestReads reads;
    std::vector<const Read*> clipReads;
    ReadClipView clips;
    std::vector<double> rows;

    SiteFixture(int nSamples, Allele r, std::vector<Allele> a) : ref(r), alts(std::move(a))
    {
        readSampleIndexFn = testSampleIndex;
        header = headerWithSamples(nSamples);
        gls.resize(nSamples);
        ctx.shard.contig = "chr1";
        site.pos = 100;
        site.ref = &ref;
        site.alts = &alts;
        site.gls = &gls;
        site.header = &header;
        site.context = &ctx;
        site.typeMask = variantTypeMask(ref, alts);
    }
    Read* addRead(uint32_t pos, const char* cigar, const std::string& bases, int sample = 0, uint8_t mapq = 60,
                  uint16_t flag = 0, uint8_t q = 30)
    {
        reads.emplace_back(new TestRead(pos, cigar, bases, sample, mapq, flag, q));
        return &reads.back()->read;
    }
    void usePileup() { site.pileup = &pileup; }
    // A read clip with its row of allele likelihoods.
    void addClip(const Read* read, const std::vector<double>& row)
    {
        clipReads.push_back(read);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    void useClips()
    {
        clips = ReadClipView::of(clipReads);
        site.readClips = &clips;
        site.alleleLikelihoods = rows.data();
    }
    void writeFields()
    {
        site.writeSiteFields(rec);
        site.writeFormatFields(rec);
    }
};

#endif
