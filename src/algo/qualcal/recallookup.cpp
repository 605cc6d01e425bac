// Applying a loaded recalibration table: the per-read-group lookup tables
// built from the parsed rows, the static quantization levels, the binding
// of read groups and the rewrite of a read's qualities.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include "algo/qualcal/covariates.h"
#include "algo/qualcal/readqualcal.h"
#include "base/coop/threadcoop.h"
#include "base/timer.h"
#include "readdata/reads/read.h"

namespace {

// Bits of the SAM FLAG field.
constexpr uint16_t kPaired = 0x1, kReverse = 0x10, kSecond = 0x80;

int eventOffset(int event)
{
    return event == EVENT_MISMATCH ? 0 : kIndelKeyOffset;
}

// Per-thread scratch of the rewrite: context and cycle slots of a read.
struct ApplyScratch {
    // Insertions and deletions share the ID vectors, since both use the same context size and the
    // same cycle slots.
    std::vector<int32_t> contextM, contextID, cycleM, cycleID;
};

}  // namespace

void ReadQualCal::setStaticQuantization(const std::vector<int32_t>& levels)
{
    // The levels take effect when the lookup tables are built, so they must be set before that. An
    // empty list only warns, as applyStaticLevels then changes nothing.
    staticLevels_ = levels;
    staticQuantization_ = true;
    if (levels.empty())
        fprintf(stderr, "Warning: the static quantization level is 0!\n");
}

void applyStaticLevels(std::vector<uint8_t>& map, std::vector<int32_t> levels, bool roundingDown)
{
    if (levels.empty())
        return;
    if (levels.size() == 1) {
        for (uint8_t& v : map)
            if (v > 5)
                v = static_cast<uint8_t>(levels[0]);
        return;
    }
    std::sort(levels.begin(), levels.end());
    std::vector<int> m(254);
    for (int v = 0; v < 254; ++v)
        m[static_cast<size_t>(v)] = v;
    // b is the lower end of the current interval and a its accuracy. Starting at 6 means that,
    // with levels of 6 and up, values 0 to 5 keep their identity entries.
    int b = 6;
    double a = 1 - std::pow(10.0, -0.6);
    for (int level : levels) {
        double d = 1 - std::pow(10.0, -level / 10.0);
        for (int v = b; v < level && v < 254; ++v) {
            double acc = 1 - std::pow(10.0, -v / 10.0);
            // Nearness is measured in the probability of a correct call, not in quality. Between
            // levels 10 and 20, a 12 goes to 10 (0.037 from 0.9, 0.053 from 0.99), but a 13 goes
            // to 20 (0.050 against 0.040). A tie keeps the lower level.
            m[static_cast<size_t>(v)] = roundingDown ? b : (acc - a > d - acc ? level : b);
        }
        b = level;
        a = d;
    }
    const int last = levels.back();
    // Values from the highest level up come down to it: with levels 10, 20 and 30, a 40 becomes
    // 30.
    for (int v = std::max(last, 0); v < 254 && last <= 253; ++v)
        m[static_cast<size_t>(v)] = last;
    for (uint8_t& v : map)
        if (v < 254)
            v = static_cast<uint8_t>(m[v]);
}

int ReadQualCal::cycleSlot(int cycle) const
{
    // With cycles -100 to 100 seen there are 202 slots: -100 is slot 0, 100 is slot 200, and a
    // cycle outside shares the last slot, 201.
    return cycle >= cycleMin && cycle <= cycleMax ? cycle - cycleMin : cycleSlots_ - 1;
}

void ReadQualCal::buildLookupTables(thread_coop* pool)
{
    // The loaded "Quantized" map is not applied: identity, then the levels.
    quantization.resize(static_cast<size_t>(args.maxQuality) + 1);
    for (int q = 0; q <= args.maxQuality; ++q)
        quantization.quantized[static_cast<size_t>(q)] = static_cast<uint8_t>(q);
    // Remapping here puts the levels into the tables themselves, so the rewrite of a read needs no
    // extra step.
    if (staticQuantization_)
        applyStaticLevels(quantization.quantized, staticLevels_, roundDown);
    cycleSlots_ = cycleMin <= cycleMax ? cycleMax - cycleMin + 2 : 1;
    const size_t groups = units.size();
    // Sized before the tasks start: each task writes only its own three elements, and growing the
    // vectors meanwhile would move them.
    lookup_.assign(3 * groups, std::vector<uint8_t>());
    ranges_.assign(3 * groups, DimensionIndex());
    std::vector<std::future<void>> tasks;
    size_t i = 0;
    for (const auto& rg : units) {
        const ReadGroupUnits* u = &rg.second;
        const size_t index = i++;
        // The task holds a pointer into units, so the map must stay unchanged until the tasks are
        // done; that is why it is cleared last.
        if (pool)
            tasks.push_back(pool->submit([this, u, index] { buildReadGroup(*u, index); }));
        else
            buildReadGroup(*u, index);
    }
    if (pool)
        pool->waitAll(tasks);
    units.clear();
}

// Fills from coarse to fine, later steps overwriting earlier ones: read group, quality, context,
// then cycle. Entry 0 answers for qualities outside the range; behind it each quality has a block
// of K contexts by C cycle slots. With k = 2 and C = 202, K is 17, so quality min + 1, context 3,
// slot 5 is at 1 + 3434 + 606 + 5 = 4046.
void ReadQualCal::buildReadGroup(const ReadGroupUnits& u, size_t index)
{
    for (int e = 0; e < kRecalEvents; ++e) {
        if (!u.hasUnit[e])
            continue;
        const int o = eventOffset(e);
        const int k = e == EVENT_MISMATCH ? args.mismatches_context_size : args.indels_context_size;
        // There are 4^k contexts and one more code for a base without context. The 64-bit type
        // keeps the products below from being computed in int.
        const int64_t K = (int64_t(1) << (2 * k)) + 1, C = cycleSlots_;
        const DimensionIndex range = u.range[e];
        ranges_[3 * index + static_cast<size_t>(e)] = range;
        std::vector<uint8_t>& table = lookup_[3 * index + static_cast<size_t>(e)];
        // Without count rows the range is still 255 to 0, and the table shrinks to entry 0 alone.
        const bool rows = range.min <= range.max;
        table.assign(rows ? static_cast<size_t>((range.max - range.min + 2) * K * C + 1) : 1, 0);
        auto quant = [&](double x) {
            return static_cast<uint8_t>(quantizeQuality(x, quantization, args.maxQuality) + o);
        };
        auto estimate = [&](const QCalDataUnit& unit, double prior) {
            return estimateEmpiricalQuality(unit.observations, args.maxQuality, prior,
                                            static_cast<double>(unit.errors) / kErrorScale);
        };
        auto block = [&](int q) { return 1 + static_cast<size_t>((q - range.min) * K * C); };
        // A positive args.prior replaces the table's reported quality as the starting point, for
        // mismatches only.
        const double p0 = e == EVENT_MISMATCH && args.prior > 0 ? args.prior : u.unit[e].estimatedQReported;
        const double e0 = estimate(u.unit[e], p0);
        std::fill(table.begin(), table.end(), quant(e0));
        std::map<uint8_t, double> eq;
        for (const auto& qu : u.quality[e]) {
            double v = estimate(qu.second, e0);
            eq[qu.first] = v;
            std::fill(table.begin() + static_cast<long>(block(qu.first)),
                      table.begin() + static_cast<long>(block(qu.first) + static_cast<size_t>(K * C)), quant(v));
        }
        // A quality that has context or cycle rows but no RecalTable1 row falls back to e0, the
        // estimate its block was filled with.
        auto priorOf = [&](uint8_t q) {
            auto it = eq.find(q);
            return it != eq.end() ? it->second : e0;
        };
        // The context shifts are kept as doubles for the cycle pass, because the table itself
        // holds only quantized bytes.
        std::map<uint8_t, std::vector<std::pair<int, double>>> shifts;
        for (const auto& byQuality : u.context[e]) {
            const uint8_t q = byQuality.first;
            const double p = priorOf(q);
            for (const auto& cu : byQuality.second) {
                if (cu.first.size() != static_cast<size_t>(k))
                    continue;
                int x = contextCodeOf(cu.first.c_str(), k);
                if (x < 0)
                    continue;  // letters the counting never writes
                double dx = estimate(cu.second, p) - p;
                shifts[q].push_back({x, dx});
                // The value goes into all cycle slots of this context, so a cycle without a row
                // still gets the context's correction.
                const size_t at = block(q) + static_cast<size_t>(x * C);
                std::fill(table.begin() + static_cast<long>(at),
                          table.begin() + static_cast<long>(at + static_cast<size_t>(C)), quant(p + dx));
            }
        }
        // dxOf is not cleared between qualities; hasDx tells which entries belong to the current
        // one.
        std::vector<double> dxOf(static_cast<size_t>(K));
        std::vector<uint8_t> hasDx(static_cast<size_t>(K));
        for (const auto& byQuality : u.cycle[e]) {
            const uint8_t q = byQuality.first;
            const double p = priorOf(q);
            std::fill(hasDx.begin(), hasDx.end(), 0);
            auto s = shifts.find(q);
            if (s != shifts.end())
                for (const auto& xd : s->second) {
                    dxOf[static_cast<size_t>(xd.first)] = xd.second;
                    hasDx[static_cast<size_t>(xd.first)] = 1;
                }
            for (const auto& yu : byQuality.second) {
                char* end;
                long cycle = strtol(yu.first.c_str(), &end, 10);
                if (end == yu.first.c_str() || *end)
                    continue;
                const int64_t y = cycleSlot(static_cast<int>(cycle));
                const double dy = estimate(yu.second, p) - p;
                // The shifts add up: with p = 30, a context estimate of 28 and a cycle estimate of
                // 31 give 30 - 2 + 1 = 29. Contexts without a shift get p + dy. This pass must
                // follow the context pass, which would otherwise overwrite these entries.
                for (int64_t x = 0; x < K; ++x)
                    table[block(q) + static_cast<size_t>(x * C + y)] =
                        quant(hasDx[static_cast<size_t>(x)] ? p + dxOf[static_cast<size_t>(x)] + dy : p + dy);
            }
        }
    }
}

// Given a platform, this also records it in platforms_, where recalibrateRead finds it. That write
// takes no lock, so read groups must be bound before worker threads rewrite reads.
int ReadQualCal::getReadGroupIndex(const char* readGroupId, const char* platform) const
{
    if (!readGroupId)
        return -1;
    auto it = readGroupIndex.find(readGroupId);
    const int index = it == readGroupIndex.end() ? -1 : it->second;
    if (!platform)
        return index;
    if (platforms_.size() != readGroupIndex.size())
        platforms_.assign(readGroupIndex.size(), -1);
    if (index < 0)
        return -1;
    const int p = platformIndexOf(platform);
    if (p < 0)
        return -1;
    platforms_[static_cast<size_t>(index)] = p;
    return index;
}

int ReadQualCal::recalibrateRead(const Read& read, uint8_t* quals, uint8_t* bi, uint8_t* bd,
                                 const QualTransformEntry& entry) const
{
    const int index = entry.tableReadGroup;
    if (!read.readGroup || index < 0 || static_cast<size_t>(index) >= platforms_.size() || pending_ || lookup_.empty())
        return 0;
    return recalibrate(index, read.length, read.bases(), platforms_[static_cast<size_t>(index)], read.flag & kReverse,
                       read.flag & kPaired, read.flag & kSecond, quals, bi, bd);
}

int ReadQualCal::recalibrate(int index, int length, const char* bases, int platform, bool reverse, bool paired,
                             bool second, uint8_t* quals, uint8_t* bi, uint8_t* bd) const
{
    if (platform < 0)
        return 0;
    // The table is shared by the workers, so each thread has its own scratch, whose vectors keep
    // their capacity from read to read.
    thread_local ApplyScratch s;
    const int n = length;
    int first, last;
    // Must run before the loop at the end, which overwrites the qualities it is given.
    contextPart(quals, n, args.tailThreshold, first, last);
    const int kM = args.mismatches_context_size, kID = args.indels_context_size;
    if (last >= 0) {
        contextCodes(bases, n, first, last, reverse, kM, s.contextM);
        contextCodes(bases, n, first, last, reverse, kID, s.contextID);
    } else {
        s.contextM.assign(static_cast<size_t>(n), 1 << (2 * kM));
        s.contextID.assign(static_cast<size_t>(n), 1 << (2 * kID));
    }
    const bool secondOfPair = paired && second;
    s.cycleM.resize(static_cast<size_t>(n));
    s.cycleID.resize(static_cast<size_t>(n));
    if (platform >= 0 && platform <= 3) {
        // Thrown before a single quality is written, so the caller's buffers are still as they
        // were.
        if (n > args.maximum_cycle_value)
            throwCycleLimit(n, args.maximum_cycle_value);
        for (int j = 0; j < n; ++j) {
            // Cycles count from 1 in sequencing order: in a reverse read of 100 bases, j = 0 is
            // cycle 100, or -100 for the second read of a pair.
            int cycle = reverse ? n - j : j + 1;
            int slot = cycleSlot(secondOfPair ? -cycle : cycle);
            s.cycleM[static_cast<size_t>(j)] = slot;
            // For indels the first and last four bases take the catch-all slot: with n = 10 only j
            // = 4 and j = 5 keep their own.
            s.cycleID[static_cast<size_t>(j)] = n <= 8 || j < 4 || j >= n - 4 ? cycleSlots_ - 1 : slot;
        }
    } else if (platform >= 5 && platform <= 9) {
        // Per-read cycles: a flow read may be longer than the maximum cycle.
        flowCycles(bases, n, reverse, secondOfPair, s.cycleM);
        // flowCycles leaves cycle numbers in cycleM; they become slots in place, those beyond the
        // maximum taking the catch-all slot.
        for (int j = 0; j < n; ++j) {
            int cycle = s.cycleM[static_cast<size_t>(j)];
            int slot = cycle > args.maximum_cycle_value || cycle < -args.maximum_cycle_value ? cycleSlots_ - 1
                                                                                             : cycleSlot(cycle);
            s.cycleM[static_cast<size_t>(j)] = slot;
            s.cycleID[static_cast<size_t>(j)] = slot;
        }
    } else {
        throwUnsupportedPlatform(platform);
    }
    uint8_t* buffers[kRecalEvents] = {quals, bi, bd};
    for (int e = 0; e < kRecalEvents; ++e) {
        const std::vector<uint8_t>& table = lookup_[3 * static_cast<size_t>(index) + static_cast<size_t>(e)];
        uint8_t* buf = buffers[e];
        // An event without a table, or a null buffer, is passed over.
        if (table.empty() || !buf)
            continue;
        const DimensionIndex& range = ranges_[3 * static_cast<size_t>(index) + static_cast<size_t>(e)];
        const int k = e == EVENT_MISMATCH ? kM : kID;
        const int64_t K = (int64_t(1) << (2 * k)) + 1, C = cycleSlots_;
        const std::vector<int32_t>& x = e == EVENT_MISMATCH ? s.contextM : s.contextID;
        const std::vector<int32_t>& y = e == EVENT_MISMATCH ? s.cycleM : s.cycleID;
        for (int j = 0; j < n; ++j) {
            const int v = buf[j];
            if (v < args.min_qual)
                continue;
            // The index mirrors the layout filled by buildReadGroup, so the two must change
            // together.
            if (v >= range.min && v <= range.max)
                buf[j] = table[static_cast<size_t>(1 + (v - range.min) * K * C + x[static_cast<size_t>(j)] * C +
                                                   y[static_cast<size_t>(j)])];
            else
                buf[j] = table[0];
        }
    }
    return 1;
}
