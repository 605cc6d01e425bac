/*
 * Cuts a read into runs of usable bases and appends each run through push as an entry of weight 1;
 * the statistics change only in addRead.
 */
#include "algo/assembler/readsequencelist.h"

#include <algorithm>

#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"

namespace GRAPH {

void ReadSequenceList::push(const char* name, const char* sample, const char* bases, int start, int stop, int count,
                            bool isRef)
{
    ReadSequence e;
    e.sample = sample;
    e.name = name;
    e.bases = bases;
    e.start = start;
    e.stop = stop;
    e.count = count;
    e.isRef = isRef;
    entries.push_back(e);
}

void ReadSequenceList::addRead(const Read* read, unsigned from, unsigned to, const char* quals)
{
    if (to <= from)
        return;
    const char* bases = read->bases() + from;
    const int8_t* q = reinterpret_cast<const int8_t*>(quals) + from;
    const int n = static_cast<int>(to - from);
    auto good = [&](int i) { return bases[i] != 'N' && q[i] >= minBaseQuality; };
    const char* sample = read->readGroup ? read->readGroup->SM : nullptr;
    int i = 0;
    while (i < n) {
        while (i < n && !good(i))
            ++i;
        if (i == n)
            break;
        int e = i + 1;
        while (e < n && good(e))
            ++e;
        // With minLength 3 and good qualities, ACGNTT yields [0, 3); the two bases after the N
        // form [4, 6), which is too short and enters no statistic.
        if (e - i >= minLength) {
            push(read->name, sample, bases, i, e, 1, false);
            ++segmentCount;
            maxLength = std::max(maxLength, e - i);
            totalLength += e - i;
        }
        // e is either n or a base already found unusable, so the search can resume behind it.
        i = e + 1;
    }
}

}  // namespace GRAPH
