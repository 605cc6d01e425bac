#ifndef ALGO_VCALL_DOZUZERAD_DOZUZERADENGINE_H
#define ALGO_VCALL_DOZUZERAD_DOZUZERADENGINE_H

// The per-worker engine of DOZUzerad. It walks a shard position by
// position, takes every input's record at each position (a variant record,
// or a block or deletion spanning it), merges their alleles into one REF and
// one ALT list (with "*" for spanning deletions and NON_REF), prunes the ALTs
// to the most supported, re-expresses every sample's likelihoods, depths and
// FORMAT values over the merged alleles, combines the inputs' INFO values
// and writes the joint record through the variant-calling base. The engine
// owns its copies of the input readers, the records' parsed FORMAT data
// (kept while a record spans positions) and the per-site scratch; it reads
// the algorithm's sample maps, ploidies and allele limit.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/annotator/annotator/annotator.h"
#include "algo/vcalgo/site/genotypeindex.h"
#include "algo/vcall/dozuzerad/dozuzerad.h"

// The index, in the VCF order of Number=G fields, of the genotype made of
// alleles a and b of a diploid sample.
inline int diploidGenotypeIndex(int a, int b)
{
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    return lo + hi * (hi + 1) / 2;
}

// Pruning to the `keep` most supported ALTs: sums[k] (k = 1..n; sums[0] is
// the REF's and is ignored) is the ALT's summed likelihood gain, lower is
// stronger. newIndex[k] becomes the ALT's index among the survivors (1..keep,
// in their old order) or 0 when it is dropped; on equal sums the earlier ALT
// survives.
void pruneAlleles(const std::vector<int>& sums, int keep, std::vector<int>& newIndex);

// How many trailing bases every kept, non-symbolic ALT (length > 0) shares
// with the REF, at most its length - 1 and the REF's length - 1; the REF and
// those ALTs may lose that many bases.
int sharedSuffixLength(const Allele& ref, const std::vector<Allele>& alts);

class DOZUzerad::Engine : public VariantCallAlgo::Engine {
public:
    Engine(EngineContext* context, DOZUzerad* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

    // One input's current record, split once however many positions it
    // spans: its alleles and, per sample column, where its FORMAT values are.
    struct Record {
        const VCFLine* line = nullptr;
        Allele ref;
        std::vector<Allele> alts;  // as written; unusable symbolic ALTs have length 0
        int nonRef = 0;            // 1-based index of the first NON_REF ALT, 0 without
        struct Sample {
            int ploidy = 0;                  // 0: no GT, so no data
            int pl = -1, ad = -1, sac = -1;  // offsets into values; -1 absent, -2 "."
            int dp = 0;
            bool hasSac = false;
            int carried = 0, carriedCount = 0;  // range of carried
        };
        std::vector<Sample> samples;  // per sample column
        std::vector<int> values;
        std::vector<std::pair<std::string_view, std::string_view>> carried;  // key, text
    };

    // One input's record as seen at the current position. While a site is
    // built each ALT's aux holds its merged index: 0 NON_REF, -1 a deletion
    // spanning the position, k >= 1 the k-th merged ALT; dropped ALTs have
    // length 0.
    struct Event {
        const Record* record = nullptr;
        bool starts = false;  // the record starts at the position
        std::vector<Allele> alts;
    };

    // The FORMAT values of one output sample at the current site.
    struct GenotypeAttr {
        std::vector<int> AD;
        std::vector<int> SAC;
        int DP = 0;
        bool hasSac = false;
        const Record* record = nullptr;  // its carried values
        const Record::Sample* sample = nullptr;
    };

    // One input's evidence per merged ALT added to sums (one entry per merged
    // allele, REF first).
    void sumLikelihoods(const Event& event, const std::vector<int>& sampleMap, std::vector<int>& sums,
                        std::vector<int>& scratch);
    // One input's samples re-expressed over the merged alleles; fills the
    // input's allele map (merged allele to input allele).
    void mergeGenotypes(const Event& event, const std::vector<int>& sampleMap, std::vector<int>& alleleMap,
                        std::vector<int>& scratch, std::vector<GenotypeLikelihoods>& gls,
                        std::vector<GenotypeAttr>& attrs);
    // The site-quality decision with the bookkeeping of emitted deletions:
    // > 0 write with that many ALTs, -1 write without a passing ALT, 0 skip.
    int callSite(uint32_t pos, const Allele& ref, std::vector<Allele>& alts, double* qual, bool isSnp);

private:
    struct Span {
        uint32_t start, end;
    };

    // The positions [from, to): sites written unless silent (a replay that
    // only rebuilds the deletion spans).
    void walk(uint32_t from, uint32_t to, bool silent);
    // One position: the steps below, in order, then the record written.
    void site(uint32_t p, uint32_t from, bool silent);
    // Every input's record at p into events_; false when none covers p, or
    // in mode variant none starts there.
    bool gatherEvents(uint32_t p);
    // The merged REF (the longest REF starting at p) and its length; each
    // event's ALTs copied, those that take no part dropped, spanning
    // deletions counted. Returns the room the ALTs of shorter REFs need once
    // extended to the merged REF.
    size_t mergeRef(Allele& mergedRef, int& maxRefLen, int& spanningDeletions);
    // The merged ALT list (each event ALT's aux its merged index), with "*"
    // for spanning deletions; returns whether the site counts as a SNP.
    bool mergeAlts(const Allele& mergedRef, int maxRefLen, size_t room, int spanningDeletions);
    // Above the allele limit, the merged ALTs pruned to the most supported
    // and the events' indexes renumbered.
    void pruneMergedAlts();
    // Every sample's likelihoods and FORMAT data over the merged alleles.
    void mergeSampleData();
    // The FORMAT values of the record and the inputs' combined INFO values.
    void addFormatAndInfo();
    // Whether a called site (verdict from callSite) is written: not without
    // depth, and a NON_REF-only site not without data in mode confident
    // (qual becomes missing when written without any). Clears the record of
    // a site left out.
    bool keepSite(int verdict, bool nonRefOnly, double& qual);
    void parseRecord(size_t input, const VCFLine* line);
    // Where a replay before the shard start must begin for the deletion
    // spans of the shard start to be those of a run over the whole contig.
    uint32_t replayStart(uint32_t start);
    // Throws the message of a malformed value of one input's sample column.
    [[noreturn]] void malformed(size_t input, size_t column, const std::string& problem) const;
    // Throws the message of a malformed REF or ALT column of one input.
    [[noreturn]] void malformedAlleles(size_t input, const std::string& problem) const;
    // Refuses a reference block of one input whose END runs over the
    // input's next record: one of the two would be lost at the sites both
    // cover.
    void checkBlockEnds(size_t input) const;
    // Adds to uncovered_ the spans of [from, to) that no record of the
    // input's walk covers.
    void noteUncovered(size_t input, uint32_t from, uint32_t to);
    void addRawAnnotations(size_t input, const Event& event, const std::vector<int>& alleleMap, int depthSum);

    DOZUzerad* dz_;
    std::vector<VCFCache*> inputs_;
    const std::vector<std::vector<int>>* sampleMaps_;
    const std::vector<int>* ploidies_;
    const int* maxAltAlleles_;

    bool replayed_ = false;
    std::vector<char> refBases_;
    uint32_t refFrom_ = 0, refTo_ = 0;          // the span refBases_ holds
    std::vector<std::vector<VCFLine*>> lines_;  // per input, this walk's records
    std::vector<size_t> first_;                 // per input, the first record still in play
    // Per input, the spans of the shard's walks no record of it covers,
    // adjacent ones joined.
    std::vector<std::vector<DOZUzerad::Span>> uncovered_;
    std::vector<Record> records_;  // per input, the parsed current record
    std::vector<Event> events_;
    std::vector<std::vector<int>> alleleMaps_;
    std::vector<Allele> mergedAlts_;
    std::vector<char> extension_;
    std::vector<GenotypeLikelihoods> gls_;
    std::vector<GenotypeAttr> attrs_;
    std::vector<int> sums_, newIndex_, scratch_, counts_, inputCounts_;
    std::vector<Span> spans_;
    std::vector<VCFLine*> probe_;
    // The raw-annotation table: per INFO key its accumulator (null for a key
    // whose builder combines nothing) and whether an input's text was
    // refused at this site, which leaves the key out.
    struct RawEntry {
        Annotator::RawData* data = nullptr;
        bool refused = false;
    };
    std::map<std::string, RawEntry, std::less<>> raw_;
    std::string rawKey_, rawValue_;
    GenotypeIndex inputIndex_;
};

#endif
