/*
 * Holds the bookkeeping common to the index forms: contig indexes owned by a map, a contig list
 * that keeps registration order, and offset arithmetic. Names in the list point into the map's
 * keys, which stay put as std::map grows; erasing an entry would leave its name dangling.
 */
#include "readdata/index/genomeindex.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "base/outputstage.h"

GenomeIndex::~GenomeIndex()
{
    for (auto& entry : indices)
        delete entry.second;
}

void GenomeIndex::addContigIndex(ContigIndex* ci)
{
    auto pib = indices.emplace(ci->name, nullptr);
    if (pib.second)
        contigs.push_back(Contig{pib.first->first.c_str(), 0, 0});
    // Callers keep to one index per contig; a second would leak the first.
    assert(!pib.first->second && "!pib.first->second");
    pib.first->second = ci;
    // Adds the count as it stands now, so records added to `ci` later are not included in the
    // total.
    count += ci->count;
}

void GenomeIndex::setContigs(const std::vector<Contig>& list)
{
    contigs = list;
    for (Contig& c : contigs) {
        // An entry that already exists keeps its index, since emplace does not overwrite.
        auto it = indices.emplace(c.name, nullptr).first;
        c.name = it->first.c_str();
    }
}

GenomeIndex::ContigIndex* GenomeIndex::find(const char* name) const
{
    auto it = indices.find(name);
    return it == indices.end() ? nullptr : it->second;
}

void GenomeIndex::mergeChunks(ChunkList& chunks, unsigned shift)
{
    if (chunks.empty())
        return;
    std::sort(chunks.begin(), chunks.end(),
              [](const Chunk& a, const Chunk& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
    // `kept` is the last joined chunk. With shift 0, [10,20), [20,30), [40,50) become [10,30),
    // [40,50). Taking the larger end matters for a nested chunk, which must not shorten the one
    // around it.
    size_t kept = 0;
    for (size_t i = 1; i < chunks.size(); ++i) {
        // Arithmetic shifts: pending writer offsets are negative.
        if ((chunks[kept].end >> shift) < (chunks[i].begin >> shift))
            chunks[++kept] = chunks[i];
        else
            chunks[kept].end = std::max(chunks[kept].end, chunks[i].end);
    }
    chunks.resize(kept + 1);
}

bool saveStagedIndex(GenomeIndex* index, const std::string& staged, const std::string& path)
{
    stageCompanion(staged, index->fileSuffix());
    index->recordedPath = path;
    return index->save(staged.c_str());
}

int64 GenomeIndex::ContigIndex::lastOffsetBeforeEnd(const std::vector<int64>& offsets) const
{
    // The offsets need no order: with begin 100, end 500 and offsets 500, 300, 100 the result is
    // 300.
    int64 at = beginOffset;
    for (int64 v : offsets)
        if (v > at && v < endOffset)
            at = v;
    return at;
}

int64 mapOffset(int64 offset, const BlockMap& map, int64 plainShift)
{
    if (map.empty())
        return offset + plainShift;
    // Finds the last key at or below `offset`. With entries 0 to 1000 and 500 to 1800, offset 600
    // uses the second and lands at 1900.
    auto it = map.upper_bound(offset);
    // The copy maps the part's first byte; an offset below every key takes
    // the first entry's shift rather than reading before it.
    if (it != map.begin())
        --it;
    return offset + (it->second - it->first);
}
