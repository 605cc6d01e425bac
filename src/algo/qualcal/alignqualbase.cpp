/*
 * Registers read groups under small indexes and keeps for each a flat array of observation and
 * error counts for quality recalibration. The non-const getRGId() builds a key from ID, PU and PL;
 * the index it returns selects both the readGroups entry and the counts slot, whose array cells()
 * maps on first use. Offsets inside the arrays come from updateLayout(), so the arguments must be
 * settled before counting starts. An object set up by copyRegistry() counts under the same
 * indexes, and mergeCounts() adds its arrays back.
 */
#include "algo/qualcal/alignqualbase.h"

#include <sys/mman.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/qualcal/covariates.h"
#include "base/errfmt.h"

namespace {

constexpr int kPlatformById = 2;  // keyed by the plain read-group ID

}  // namespace

// A null or empty PU falls back to the ID. The prefixes keep a PU and an ID with the same text
// apart: PU "x" gives "PUx", ID "x" without PU gives "RGx".
std::string makeReadGroupKey(const char* id, const char* pu)
{
    if (pu && *pu)
        return std::string("PU") + pu;
    return std::string("RG") + (id ? id : "");
}

AlignQualBase::AlignQualBase()
{
    updateLayout();
}

void AlignQualBase::updateLayout()
{
    const int64_t q = qualitySlots();
    // Two bits per context base plus one extra key: a context size of 2 gives 16 + 1 = 17 keys.
    contextKeysM = (1 << (2 * args.mismatches_context_size)) + 1;
    contextKeysID = (1 << (2 * args.indels_context_size)) + 1;
    int64_t start = 0;
    for (int e = 0; e < kRecalEvents; ++e) {
        // One group cell, q quality cells, then a context row and a cycle row per quality. With q
        // = 4, 17 context keys and 10 cycle keys that is 1 + 4 + 68 + 40 = 113 cells.
        blockSize[e] = 1 + q + q * contextKeys(e) + q * static_cast<int64_t>(cycleKeys());
        blockStart[e] = start;
        start += blockSize[e];
    }
    totalCells = start;
}

// Moves the block offsets but leaves mapped arrays as they are, so call it before cells() has
// mapped any.
void AlignQualBase::setMaxCycle(int value)
{
    if (value == args.maximum_cycle_value)
        return;
    args.maximum_cycle_value = value;
    updateLayout();
}

void AlignQualBase::copyRegistry(const AlignQualBase& from)
{
    args = QualCalArgs();
    args.maximum_cycle_value = from.args.maximum_cycle_value;
    updateLayout();
    readGroups = from.readGroups;
    aliases = from.aliases;
    keyIndex = from.keyIndex;
    platformCache = from.platformCache;
    // Drops the old arrays and leaves one empty slot per read group, so counting starts from zero.
    counts.clear();
    counts.resize(readGroups.size());
}

int AlignQualBase::platformIndex(const char* pl)
{
    if (!pl)
        return -1;
    auto cached = platformCache.find(pl);
    if (cached != platformCache.end())
        return cached->second;
    int index = platformIndexOf(pl);
    // SOLID reads are not counted.
    if (index < 0 || index == 1) {
        fprintf(stderr, "Warning: Unsupported platform: %s, no recalibration will be performed. \n", pl);
        return -1;
    }
    // Only supported platforms are cached, so an unsupported one warns again on each call.
    platformCache[pl] = index;
    return index;
}

int AlignQualBase::addReadGroup(const std::string& key, int platform)
{
    auto it = keyIndex.find(key);
    if (it != keyIndex.end())
        return it->second;
    int index = static_cast<int>(readGroups.size());
    keyIndex.emplace(key, index);
    // readGroups and counts grow together, so one index fits both. A key seen before keeps its
    // first platform.
    readGroups.push_back({platform, key});
    counts.emplace_back();
    return index;
}

int AlignQualBase::getRGId(const char* id, const char* pu, const char* pl)
{
    assert(id);
    int platform = platformIndex(pl);
    if (platform == kPlatformById)
        return addReadGroup(id, platform);
    std::string key = makeReadGroupKey(id, pu);
    // Runs on every call, so registering the same ID twice lists it twice in rowNames().
    aliases[key].push_back(id);
    return addReadGroup(key, platform);
}

// Looks up without registering and gives -1 for an unknown group. It learns the platform from the
// cache alone, which the registering overload fills.
int AlignQualBase::getRGId(const char* id, const char* pu, const char* pl) const
{
    assert(id);
    bool byId = false;
    if (pl) {
        auto cached = platformCache.find(pl);
        byId = cached != platformCache.end() && cached->second == kPlatformById;
    }
    auto it = keyIndex.find(byId ? std::string(id) : makeReadGroupKey(id, pu));
    return it == keyIndex.end() ? -1 : it->second;
}

std::string AlignQualBase::readGroupNames(int rg) const
{
    // Read groups of one PU share their counts under the key "PU" + PU.
    const std::vector<std::string> ids = rowNames(rg);
    std::string names;
    // Joins three IDs as "a, b and c".
    for (size_t k = 0; k < ids.size(); ++k)
        names += (k == 0 ? "" : k + 1 == ids.size() ? " and " : ", ") + ids[k];
    const std::string& key = readGroups[static_cast<size_t>(rg)].key;
    // The alias test keeps a group keyed by its plain ID from being labelled as a PU when that ID
    // happens to start with "PU".
    if (aliases.count(key) && key.compare(0, 2, "PU") == 0)
        names += " (PU " + key.substr(2) + ")";
    return names;
}

void AlignQualBase::CellRelease::operator()(QCalCount* cells) const
{
    // munmap needs the length, so the deleter carries the size used at mapping time.
    if (cells)
        munmap(cells, bytes);
}

QCalCount* AlignQualBase::cells(int rg)
{
    CellArray& a = counts[static_cast<size_t>(rg)];
    if (!a) {
        // MAP_NORESERVE: the span is not all counted against the commit
        // limit; what is never counted into is never backed.
        const size_t bytes = static_cast<size_t>(totalCells) * sizeof(QCalCount);
        // Anonymous pages read as zero, so the counts need no clearing.
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            THROW_ERROR(std::runtime_error, "QualCal: cannot map %zu bytes for the counts of read group %s: %s\n",
                        bytes, readGroupNames(rg).c_str(), strerror(errno));
        a = CellArray(static_cast<QCalCount*>(p), CellRelease{bytes});
    }
    return a.get();
}

void AlignQualBase::addCells(QCalCount* to, const QCalCount* add, int64_t n)
{
    // Skipping empty cells avoids writes that would make the kernel back untouched pages of the
    // target.
    for (int64_t c = 0; c < n; ++c)
        if (add[c].observations | add[c].errors) {
            to[c].observations += add[c].observations;
            to[c].errors += add[c].errors;
        }
}

// Both sides must share read-group order and layout, since one index and one set of offsets serve
// both.
void AlignQualBase::addPartialCounts(std::vector<CellArray>& arrays)
{
    for (size_t i = 0; i < counts.size() && i < arrays.size(); ++i) {
        if (!arrays[i])
            continue;
        if (!counts[i]) {
            // With nothing to add to, the whole array changes owner without a copy.
            counts[i] = std::move(arrays[i]);
            continue;
        }
        QCalCount* to = counts[i].get();
        const QCalCount* from = arrays[i].get();
        for (int e = 0; e < kRecalEvents; ++e) {
            // The group and quality cells; a quality's context and cycle
            // rows hold counts only when its quality cell does (a counted
            // base adds to all three).
            addCells(to + blockOffset(e), from + blockOffset(e), 1 + qualitySlots());
            for (int q = 0; q < qualitySlots(); ++q) {
                if (!from[qualityCell(e, q)].observations)
                    continue;
                addCells(to + contextCell(e, q, 0), from + contextCell(e, q, 0), contextKeys(e));
                addCells(to + cycleCell(e, q, 0), from + cycleCell(e, q, 0), cycleKeys());
            }
        }
        arrays[i].reset();
    }
    arrays.clear();
}

void AlignQualBase::mergeCounts(AlignQualBase& other)
{
    // Leaves other without any counts slots, so it needs copyRegistry() before cells() is called
    // on it again.
    addPartialCounts(other.counts);
}

std::vector<std::string> AlignQualBase::rowNames(int rg) const
{
    const std::string& key = readGroups[static_cast<size_t>(rg)].key;
    auto it = aliases.find(key);
    if (it != aliases.end())
        return it->second;
    return {key};
}
