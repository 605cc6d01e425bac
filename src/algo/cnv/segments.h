#ifndef ALGO_CNV_SEGMENTS_H
#define ALGO_CNV_SEGMENTS_H

// One sample's copy-number signal for circular binary segmentation: a value
// per target in target order, the segmentation parameters, the runs of
// consecutive targets on one contig, and the segments found. `Segment` is
// one contiguous range of targets on one contig with its own copy of the
// values (testing a segment centres that copy) and of the parameters; its
// arc statistics (arcstatistics.cpp) are what the test of a split is built
// from.
//
// Targets and the raw value array are borrowed; a `Segments` owns its
// working values and its segments. The drawing routines take the generator
// as an argument: each segmentation owns one, so two segmentations at once
// never share a sequence.

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/mtrandom.h"
#include "readdata/reference/intervalset.h"

class Segment;
struct SegmentUnion;

class Segments {
public:
    Segments();
    // `targets` copied; `values` (may be null) is the caller's and stays so:
    // the working signal is a copy of its first targets.size() values.
    Segments(const std::vector<const IntervalEntry*>& targets, const double* values);
    virtual ~Segments();
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;

    void setParameters(int minWidth, int nperm, int kmax, int nmin, const std::string& undoSplits, double alpha,
                       double eta, double trim, double undoPrune, double undoSD);
    // log2 of every value; non-positive (or NaN) values are dropped with
    // their targets.
    void log2Transform();
    // The standard deviation of the first differences with the largest
    // `trim` fraction left out, inflated to a normal SD; trim < 0 takes the
    // field.
    double trimmedSD(double trim) const;
    // Pulls each value that lies far from every neighbour within
    // `smoothRegion` targets of its contig run back towards their median.
    void smoothOutliers();
    // Recomputes `contigRuns` from `targets`.
    void computeContigRuns();
    // Replaces the segments by one per record over its SNP index range
    // [firstSnp, endSnp), values copied, statistic -1, these parameters
    // (segmentunion.cpp). A record without SNP sites gives an empty one.
    void setSegments(const std::vector<SegmentUnion>& records);

    // Readies the signal for segmentation: the log2 transform (when
    // `log2`), the contig runs, outlier smoothing (when `smooth`), the
    // trimmed SD and the early-stopping table of the parameters.
    void prepare(bool smooth, bool log2);
    // Segments every contig run by circular binary segmentation, undoes
    // weak splits as `undoSplits` says, appends the pieces in target order
    // and sets every segment's mean ratio. Runs are segmented in byte order
    // of their contig names from one generator of its own, restarted from
    // seed 25: the same signal always gives the same segments.
    void segmentAllContigs();
    // The two ways of undoing weak splits of one contig's pieces, in place
    // ("prune": at most one run of pieces whose joining costs little;
    // "sdundo": neighbours whose medians lie within undoSD trimmed SDs).
    void undoPruneSplits(std::vector<std::unique_ptr<Segment>>& pieces);
    void undoSDSplits(std::vector<std::unique_ptr<Segment>>& pieces);
    // What the threshold of the calls was learnt from: the pool's size (the
    // raw values of the segments whose log2 mean lies below the cutoff, or
    // is NaN) and how many of them lie within the neutral threshold's SDs of
    // its mean. Fewer than 2 of either leave no spread: a threshold of 0
    // (every segment called) or NaN (none called).
    struct NeutralPool {
        int size = 0;
        int kept = 0;
    };
    // Calls every segment a loss (-1), neutral (0) or a gain (+1) against a
    // threshold learnt from the raw values of the segments whose log2 mean
    // lies below `outlierCutoff`.
    NeutralPool callSegments(double outlierCutoff, double neutralThreshold);
    // Joins every run of adjacent neutral segments of one contig into its
    // first segment.
    void mergeNeutralNeighbours();
    // The early-stopping table of these parameters (set by prepare).
    const std::vector<int>* boundary = nullptr;

    int numValues = 0;
    std::vector<const IntervalEntry*> targets;
    const double* rawValues = nullptr;
    std::vector<double> values;
    std::string tag = "CNV";
    int minWidth = 2;
    double alpha = 0.01;
    int nperm = 10000;
    std::string pMethod = "hybrid";
    int kmax = 25;
    int nmin = 200;
    double eta = 0.05;
    double trim = 0.025;
    double undoPrune = 0.05;
    int undoSD = 3;
    int outlierSDScale = 4;
    int smoothSDScale = 2;
    int smoothRegion = 10;
    double trimmedSDValue = 0;
    std::string undoSplits;
    std::vector<std::unique_ptr<Segment>> segments;
    struct ContigRun {
        std::string contig;
        int count;
    };
    std::vector<ContigRun> contigRuns;
};

class Segment {
public:
    // Empty range, the owner's parameters.
    explicit Segment(Segments* owner);
    Segment(const Segment& other);
    // The prototype's contig, owner and parameters over [start, end), its
    // values copied from the owner.
    Segment(const Segment& prototype, int start, int end);
    // Adopts `values` (end - start of them) when not empty, else copies the
    // owner's.
    Segment(const std::string& contig, int start, int end, Segments* owner, std::vector<double> values = {});
    Segment& operator=(const Segment&) = delete;

    // Keeps the current copy when the start stays and the end does not
    // grow; copies the owner's values afresh otherwise.
    void setRange(int start, int end);
    // The value at absolute target index `index`. Throws
    // std::invalid_argument outside [start, end) or without values.
    double valueAt(int index) const;

    // The best arc of the centred values over the whole circle: a new
    // segment for it, its `statistic` set (tss must be set).
    std::unique_ptr<Segment> maxArc() const;
    // The best statistic over arcs whose length or whose complement's
    // length lies in [minWidth, k]; needs count > 4k.
    double hybridMaxStatistic(int k) const;
    // Copies `count` values of `source` (unless null or these very values)
    // and shuffles them with `count` draws.
    void permute(const double* source, MTRandom& random);
    // The permutation p-value of a change between the first a and the next
    // b values of x (nperm rounds of m draws, m the smaller side).
    double changePointPValue(int a, int b, const double* x, MTRandom& random) const;

    // Circular binary segmentation of `segment`: its pieces in genome order,
    // the first being the segment itself (narrowed when it was split). The
    // pieces are computed right to left, which fixes the order of the draws
    // from `random`; `boundary` is the owner's early-stopping table.
    static std::vector<std::unique_ptr<Segment>> segment(std::unique_ptr<Segment> segment, MTRandom& random,
                                                         const std::vector<int>& boundary);

    std::string contig;
    Segments* owner;
    int start = 0;
    int end = 0;
    int count = 0;
    double statistic = -1;
    double tss = 0;
    std::vector<double> values;
    double mean = 0;
    double sum = 0;
    double median = 0;
    int minWidth;
    double alpha;
    int nperm;
    std::string pMethod;
    int kmax;
    int nmin;
    double eta;
    double trim;
    double undoPrune;
    int undoSD;
    bool hybrid = false;
    double delta = 0;
    int ngrid = 100;
    double tol = 1e-6;
    int call = 0;

private:
    void copyParameters(const Segments& from);
    void copyOwnerValues();
};

#endif
