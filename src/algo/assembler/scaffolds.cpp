/*
 * Turns the reads' allele patterns into complete allele choices. buildScaffolds gathers the clips
 * of a read into one pattern and counts equal patterns in a map whose key order puts those with
 * the same first observed feature side by side. colorScaffolds walks that order once and merges
 * each pattern into the best scored color that does not contradict it, or opens a new color. Both
 * steps index patterns by position in the feature list, so the list must stay the same between
 * them.
 */
#include "algo/assembler/scaffolds.h"

#include <algorithm>
#include <stdexcept>

bool featureKeyLess(const FeaturePattern& a, const FeaturePattern& b)
{
    // b is read at a's indices, so both patterns need the same number of entries.
    for (size_t f = 0; f < a.size(); ++f) {
        if (a[f] == b[f])
            continue;
        // The first differing entry decides: {0, -1} comes before {-1, 0}, because an unset entry
        // ranks behind a set one.
        return b[f] == -1 || (a[f] != -1 && a[f] < b[f]);
    }
    return false;
}

bool scaffoldBefore(const Scaffold& x, const Scaffold& y)
{
    if (x.count != y.count)
        return x.count > y.count;
    if (x.alleles.size() != y.alleles.size())
        return x.alleles.size() > y.alleles.size();
    for (size_t f = 0; f < x.alleles.size(); ++f)
        if (x.alleles[f] != y.alleles[f])
            return x.alleles[f] > y.alleles[f];
    return false;
}

bool colorLess(const Color& x, const Color& y)
{
    if (x.score != y.score)
        return x.score < y.score;
    return featureKeyLess(x.alleles, y.alleles);
}

bool compatible(const Scaffold& s, const Color& c)
{
    // Outside this span s has only unset entries, so nothing there can conflict.
    for (int32 f = s.first; f < s.end; ++f)
        if (s.alleles[f] >= 0 && c.alleles[f] >= 0 && s.alleles[f] != c.alleles[f])
            return false;
    return true;
}

void setScaffoldAllele(const std::vector<Feature>& features, FeaturePattern& pattern, uint32 pos,
                       const std::string& seq, int32 f)
{
    const Feature& feature = features[f];
    if (feature.pos != pos)
        return;
    auto found = feature.alleleIndex.find(seq);
    // A sequence that is no allele of the feature leaves the entry as it was, whether unset or
    // written by an earlier clip.
    if (found != feature.alleleIndex.end())
        pattern[f] = found->second;
}

namespace {

bool observed(const FeaturePattern& pattern)
{
    return std::any_of(pattern.begin(), pattern.end(), [](int32 v) { return v != -1; });
}

// The extension of one clip point whose reads hold `read`: its generated
// alleles at feature positions go into the pattern.
void applyExtension(const std::vector<SoftclipExtension>& list, const Read* read, uint32 start,
                    const std::vector<int32>& featureAt, const std::vector<Feature>& features, FeaturePattern& pattern)
{
    for (const SoftclipExtension& ext : list) {
        if (!ext.holds(read))
            continue;
        for (const GeneratedAllele& g : ext.generated) {
            // The index is the offset from start, so a generated position has to lie within the
            // region.
            const int32 f = featureAt[static_cast<size_t>(g.pos) - start];
            if (f >= 0)
                setScaffoldAllele(features, pattern, static_cast<uint32>(g.pos), g.allele, f);
        }
        // Only the first extension that holds the read contributes.
        return;
    }
}

}  // namespace

void buildScaffolds(uint32 start, uint32 end, const std::vector<ReadClip>& clips, int32 minBaseQual,
                    const std::vector<Feature>& features, const std::vector<PositionExtensions>& extensions,
                    ScaffoldCounts& counts, int32 minScaffoldSupport, bool extendSoftclip, int32 minClipLength,
                    int32 minReadMapQual)
{
    // Maps an offset from start to the index of the feature there, or -1. Features must lie in
    // [start, end); if two share a position, the later index wins.
    std::vector<int32> featureAt(end > start ? end - start : 0, -1);
    for (size_t f = 0; f < features.size(); ++f)
        featureAt[features[f].pos - start] = static_cast<int32>(f);
    FeaturePattern pattern(features.size(), -1);
    const Read* previous = nullptr;
    FeatureClipQuals qualities;
    std::string allele;
    for (const ReadClip& clip : clips) {
        if (!usableFeatureClip(clip, start, end, minClipLength, minReadMapQual))
            continue;
        const Read* read = clip.read;
        // The clips of one read make one pattern.
        if (read != previous && previous) {
            // A read is finished when a usable clip of another read appears, so its clips must be
            // adjacent in the input or it could be counted more than once. A read that shows no
            // feature allele is not counted.
            if (observed(pattern))
                ++counts[pattern];
            std::fill(pattern.begin(), pattern.end(), -1);
        }
        const uint8* quals = qualities.of(clip);
        const FeatureClipSpan span(clip, start, end);
        // The leading extension, the walked bases and the trailing extension write in this order,
        // so a later one overrides an earlier one at the same feature.
        if (extendSoftclip && span.hasLeadingClip(end))
            applyExtension(extensions[span.p - start].leading, read, start, featureAt, features, pattern);
        walkClipAlleles(*read, quals, span.a, span.b, end, minBaseQual, allele, [&](uint32 pos, const std::string& s) {
            const int32 f = featureAt[pos - start];
            if (f >= 0)
                setScaffoldAllele(features, pattern, pos, s, f);
        });
        if (extendSoftclip && span.hasTrailingClip())
            applyExtension(extensions[span.e - start].trailing, read, start, featureAt, features, pattern);
        previous = read;
    }
    // No further clip follows to close the last read. Without a usable clip the pattern is still
    // all -1 and nothing is counted.
    if (observed(pattern))
        ++counts[pattern];
    for (auto it = counts.begin(); it != counts.end();)
        it = it->second < minScaffoldSupport ? counts.erase(it) : std::next(it);
}

std::string patternText(const std::vector<Feature>& features, const FeaturePattern& pattern)
{
    std::string s;
    char buf[64];
    for (size_t f = 0; f < pattern.size(); ++f) {
        if (pattern[f] == -1)
            continue;
        snprintf(buf, sizeof buf, "%lu:%d_", static_cast<unsigned long>(f), static_cast<int>(features[f].pos));
        s += buf;
        const std::string& seq = features[f].alleles[pattern[f]].seq;
        s += seq.empty() ? "-" : seq;
        s += '+';
    }
    return s;
}

// The order of the steps matters: merging relies on the map's order, the tally needs the colors
// with their unset entries, and filling comes last. Entries already in colors are not cleared and
// take part in the merge.
void colorScaffolds(const ScaffoldCounts& counts, const std::vector<Feature>& features, int32 maxHaplotype,
                    const char* contig, FILE* trace, FILE* tally, std::vector<Color>& colors)
{
    if (trace)
        for (const auto& entry : counts)
            fprintf(trace, "%s(%d)\n", patternText(features, entry.first).c_str(), entry.second);
    std::vector<Scaffold> scaffolds;
    scaffolds.reserve(counts.size());
    for (const auto& entry : counts) {
        const FeaturePattern& p = entry.first;
        // The pattern {-1, 0, -1, 2, -1} gives first 1 and last 3, stored as the half-open span
        // [1, 4).
        int32 first = 0, last = static_cast<int32>(p.size()) - 1;
        while (first < static_cast<int32>(p.size()) && p[first] == -1)
            ++first;
        while (last >= 0 && p[last] == -1)
            --last;
        scaffolds.push_back({p, entry.second, first, last + 1});
    }
    // The map groups patterns by their first observed feature.
    std::vector<const Scaffold*> group;
    size_t next = 0;
    for (int32 i = 0; i < static_cast<int32>(features.size()); ++i) {
        group.clear();
        // next only moves forward, which works because first never decreases along the map's
        // order.
        while (next < scaffolds.size() && scaffolds[next].first == i)
            group.push_back(&scaffolds[next++]);
        std::stable_sort(group.begin(), group.end(),
                         [](const Scaffold* x, const Scaffold* y) { return scaffoldBefore(*x, *y); });
        for (const Scaffold* s : group) {
            Color* best = nullptr;
            // The strict comparison keeps the earliest of equally scored colors. Patterns {0, 0,
            // -1} with 5 reads and {1, 1, -1} with 3 open two colors; {-1, 0, 1} with 4 reads then
            // fits only the first, which becomes {0, 0, 1} with score 9.
            for (Color& c : colors)
                if ((!best || c.score > best->score) && compatible(*s, c))
                    best = &c;
            if (!best) {
                colors.push_back({s->alleles, static_cast<double>(s->count)});
                continue;
            }
            for (int32 f = s->first; f < s->end; ++f) {
                if (s->alleles[f] < 0)
                    continue;
                if (best->alleles[f] >= 0 && best->alleles[f] != s->alleles[f])
                    throw std::runtime_error("coloring result is not compatiable");
                best->alleles[f] = s->alleles[f];
            }
            best->score += s->count;
        }
    }
    // Sorting upwards and reversing puts the highest score first and, among equal scores, the
    // larger key, so the cut below drops the weakest colors.
    std::stable_sort(colors.begin(), colors.end(), colorLess);
    std::reverse(colors.begin(), colors.end());
    if (colors.size() > static_cast<uint32>(maxHaplotype))
        colors.resize(static_cast<uint32>(maxHaplotype));
    if (tally) {
        std::vector<std::vector<int32>> reads(features.size());
        for (size_t f = 0; f < features.size(); ++f)
            reads[f].assign(features[f].alleles.size(), 0);
        // A scaffold is tallied once however many kept colors fit it, and not at all when none
        // does. Unset entries fit any allele, so this must run before they are filled.
        for (const Scaffold& s : scaffolds) {
            auto c = std::find_if(colors.begin(), colors.end(), [&](const Color& x) { return compatible(s, x); });
            if (c == colors.end())
                continue;
            for (int32 f = s.first; f < s.end; ++f)
                if (s.alleles[f] >= 0)
                    reads[f][s.alleles[f]] += s.count;
        }
        fputs("Features covered by color:\n", tally);
        for (size_t f = 0; f < features.size(); ++f)
            printFeatureLine(tally, "Features", contig, features[f], reads[f].data());
    }
    for (size_t f = 0; f < features.size(); ++f) {
        const std::vector<FeatureAllele>& alleles = features[f].alleles;
        // Allele counts {9, 4, 0} give 1, the highest index with support; {9, 0, 0} falls back to
        // 0, and a feature without alleles leaves the entry at -1.
        int32 v = alleles.empty() ? -1 : 0;
        for (int32 i = static_cast<int32>(alleles.size()) - 1; i >= 1; --i)
            if (alleles[i].count > 0) {
                v = i;
                break;
            }
        for (Color& c : colors)
            if (c.alleles[f] == -1)
                c.alleles[f] = v;
    }
}
