#ifndef ALGO_METRICS_READMETRICS_H
#define ALGO_METRICS_READMETRICS_H

// A per-read metric (`ReadMetrics`) and the factory that makes it
// (`ReadMetricsFactory`). A metric is shown every read of the run once,
// accumulates counters, absorbs another object of its own class (the
// per-shard objects are merged into one in genome order) and renders its
// tables at the end. A factory holds the fixed parameters of one metric kind;
// the objects it makes point at them, so a factory outlives its objects.
// Factories are shared by all worker threads and only read after
// construction.

#include <string>
#include <vector>

#include "base/types.h"
#include "readdata/reference/interval.h"

class BAMRead;

// The reference around the reads of one step: byte k is the base at
// `start` + k of the current contig, for k below end - start; a byte the
// reference does not hold (past the contig end, no reference, unmapped
// reads) is 0.
struct RefWindow {
    const char* bases;
    Locus start;
    Locus end;

    // The base at `pos`, 0 outside the window.
    char at(Locus pos) const { return pos >= start && pos < end ? bases[pos - start] : 0; }
};

class ReadMetrics {
public:
    virtual ~ReadMetrics() {}

    // Counts one read.
    virtual void handleRead(const BAMRead& read, const RefWindow& ref) = 0;
    // `mate` is the other read of an overlapping pair when the step holds
    // it, else null. This version ignores the mate.
    virtual void handleReadPair(const BAMRead& read, const BAMRead* mate, const RefWindow& ref)
    {
        (void)mate;
        handleRead(read, ref);
    }
    // Adds the counters of `other`, which must be of the same class
    // (std::bad_cast otherwise).
    virtual void merge(const ReadMetrics& other) = 0;
    // Back to the freshly made state.
    virtual void reset() = 0;
    // Derives the table values from the counters; once, before rendering.
    virtual void finalize() = 0;
    virtual int tableCount() const = 0;
    // One header line per table, without line ends.
    virtual void titles(std::vector<std::string>& out) const = 0;
    // Per table, its data lines without line ends.
    virtual void lines(std::vector<std::vector<std::string>>& out) const = 0;
    // Reads counted so far.
    virtual int64 readCount() const = 0;
    // Bytes the object holds, for the scheduler's memory back-pressure.
    virtual int64 size() const = 0;
};

class ReadMetricsFactory {
public:
    virtual ~ReadMetricsFactory() {}
    // A new metric in its freshly made state, owned by the caller. Called
    // concurrently by the workers.
    virtual ReadMetrics* create() const = 0;
    // Whether its metrics look at the mate of a read: the engine pairs the
    // overlapping mates of a step only when some factory asks for it.
    virtual bool usesMates() const { return false; }
};

// A metric of one table whose lines come from its counters as they are
// (nothing to derive), counting the reads it takes in `reads`.
class OneTableReadMetrics : public ReadMetrics {
public:
    void finalize() override {}
    int tableCount() const override { return 1; }
    int64 readCount() const override { return reads; }

    int64 reads = 0;
};

// The factory of a metric kind whose only parameters are a switches struct:
// it keeps the switches, and every metric it makes points at them.
template <class Metric, class Switches>
class SwitchedMetricsFactory : public ReadMetricsFactory {
public:
    explicit SwitchedMetricsFactory(const Switches& s) : switches(s) {}
    ReadMetrics* create() const override { return new Metric(&switches); }

    Switches switches;
};

#endif
