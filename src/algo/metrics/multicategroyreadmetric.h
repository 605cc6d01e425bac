/*
 * Keeps four copies of one metric and prints their tables as one, each line led by the name of its
 * category. A read is counted once in a scratch metric, and the result is then merged wherever the
 * pairing bits of its flag send it. UNPAIRED and PAIR share no read and together make up the
 * total, while the two mate categories split PAIR. The scratch object is neither merged, finalized
 * nor printed by the methods that work on the categories.
 */
#ifndef ALGO_METRICS_MULTICATEGROYREADMETRIC_H
#define ALGO_METRICS_MULTICATEGROYREADMETRIC_H

// One metric held per pair category: UNPAIRED, FIRST_OF_PAIR,
// SECOND_OF_PAIR and PAIR. Each read is counted by a scratch object, reset
// (not remade) per read, which is then merged into the read's category and,
// for paired reads, into PAIR as well. The table has one line per category:
// FIRST_OF_PAIR, SECOND_OF_PAIR and PAIR when any first read was counted,
// then UNPAIRED when it counted a read or no first read was counted.

#include <memory>
#include <stdexcept>

#include "algo/metrics/readmetrics.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"

template <class Metric, class Builder>
class MultiCategroyReadMetric : public ReadMetrics {
public:
    enum {
        UNPAIRED,
        FIRST_OF_PAIR,
        SECOND_OF_PAIR,
        PAIR,
        CATEGORY_COUNT
    };

    explicit MultiCategroyReadMetric(const Builder& builder)
    {
        // The cast to Metric is unchecked, so the builder must make objects of exactly that kind.
        // Objects that point at the builder's parameters also need it to outlive them.
        for (std::unique_ptr<Metric>& c : categories)
            c.reset(static_cast<Metric*>(builder.create()));
        scratch.reset(static_cast<Metric*>(builder.create()));
    }

    void handleRead(const BAMRead& read, const RefWindow& ref) override
    {
        scratch->reset();
        scratch->handleRead(read, ref);
        // A read the metric filtered out leaves a count of 0 and touches no category.
        if (scratch->readCount() == 0)
            return;
        if (read.flag & BAM_FPAIRED) {
            // Flag 65 (paired 1 + first 64) goes to FIRST_OF_PAIR and flag 129 (1 + 128) to
            // SECOND_OF_PAIR. A paired read without the first bit lands in SECOND_OF_PAIR whatever
            // its other bits are.
            categories[(read.flag & BAM_FREAD1) ? FIRST_OF_PAIR : SECOND_OF_PAIR]->merge(*scratch);
            categories[PAIR]->merge(*scratch);
        } else {
            categories[UNPAIRED]->merge(*scratch);
        }
    }
    void merge(const ReadMetrics& other) override
    {
        const MultiCategroyReadMetric& o = dynamic_cast<const MultiCategroyReadMetric&>(other);
        for (int k = 0; k < CATEGORY_COUNT; ++k)
            categories[k]->merge(*o.categories[k]);
    }
    void reset() override
    {
        // The scratch metric needs no reset here because handleRead resets it before each use.
        for (std::unique_ptr<Metric>& c : categories)
            c->reset();
    }
    void finalize() override
    {
        for (std::unique_ptr<Metric>& c : categories)
            c->finalize();
    }
    int tableCount() const override { return categories[UNPAIRED]->tableCount(); }
    void titles(std::vector<std::string>& out) const override
    {
        categories[UNPAIRED]->titles(out);
        if (out.size() != static_cast<size_t>(tableCount()))
            throw std::runtime_error("inTitles.size() != nType");
        for (std::string& t : out)
            t = "CATEGORY\t" + t;
    }
    void lines(std::vector<std::vector<std::string>>& out) const override
    {
        size_t n = static_cast<size_t>(tableCount());
        std::vector<std::vector<std::string>> own[CATEGORY_COUNT];
        for (int k = 0; k < CATEGORY_COUNT; ++k) {
            categories[k]->lines(own[k]);
            if (own[k].size() != n)
                throw std::runtime_error("inTextOutput[i].size() != nType");
        }
        static const char* const names[CATEGORY_COUNT] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
        out.assign(n, std::vector<std::string>());
        bool paired = categories[FIRST_OF_PAIR]->readCount() > 0;
        bool unpaired = categories[UNPAIRED]->readCount() > 0 || !paired;
        const int order[] = {FIRST_OF_PAIR, SECOND_OF_PAIR, PAIR, UNPAIRED};
        for (int k : order) {
            if (k == UNPAIRED ? !unpaired : !paired)
                continue;
            // Tables stay apart: table t of every printed category goes into out[t], in the order
            // above. A PAIR line "20\t5" becomes "PAIR\t20\t5".
            for (size_t t = 0; t < n; ++t)
                for (const std::string& line : own[k][t])
                    out[t].push_back(std::string(names[k]) + "\t" + line);
        }
    }
    // PAIR already holds both mates, so adding the mate categories would count paired reads twice:
    // 3 unpaired and 4 paired reads give 7.
    int64 readCount() const override { return categories[UNPAIRED]->readCount() + categories[PAIR]->readCount(); }
    int64 size() const override
    {
        int64 bytes = sizeof(*this) + scratch->size();
        for (const std::unique_ptr<Metric>& c : categories)
            bytes += c->size();
        return bytes;
    }

    std::unique_ptr<Metric> categories[CATEGORY_COUNT];
    std::unique_ptr<Metric> scratch;
};

#endif
