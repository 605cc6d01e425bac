#ifndef ALGO_ASSEMBLER_SCAFFOLDS_H
#define ALGO_ASSEMBLER_SCAFFOLDS_H

// Scaffolds and colors of the feature-graph assembler. Every read becomes
// its pattern: the allele it shows at each feature, or -1. Equal patterns
// are counted (scaffolds); the scaffolds are merged greedily, feature by
// feature and best supported first, into colors: an allele choice for every
// feature, scored by the reads behind it. The best colors become the
// region's haplotypes. Everything belongs to one assembly call.

#include <cstdio>
#include <map>
#include <vector>

#include "algo/assembler/softclipextension.h"

// One entry per feature: an index into its alleles, or -1 when unobserved.
typedef std::vector<int32> FeaturePattern;

// Patterns ordered entry by entry with -1 after every allele index, so
// patterns group by their first observed feature, earlier features first.
bool featureKeyLess(const FeaturePattern& a, const FeaturePattern& b);
struct FeatureKeyLess {
    bool operator()(const FeaturePattern& a, const FeaturePattern& b) const { return featureKeyLess(a, b); }
};

typedef std::map<FeaturePattern, int32, FeatureKeyLess> ScaffoldCounts;

struct Scaffold {
    FeaturePattern alleles;
    int32 count;  // reads showing the pattern
    int32 first;  // lowest observed index
    int32 end;    // one past the highest
};

struct Color {
    std::vector<int32> alleles;  // -1 while unset
    double score;                // summed counts of its scaffolds
};

// Among scaffolds with the same first feature: more reads first; then the
// longer pattern, then the larger at the first differing entry.
bool scaffoldBefore(const Scaffold& x, const Scaffold& y);
// Lower score; equal scores by featureKeyLess.
bool colorLess(const Color& x, const Color& y);
// No feature in [s.first, s.end) where both choose different alleles.
bool compatible(const Scaffold& s, const Color& c);

// Sets pattern[f] to seq's allele index when feature f lies at pos and has
// seq among its alleles.
void setScaffoldAllele(const std::vector<Feature>& features, FeaturePattern& pattern, uint32 pos,
                       const std::string& seq, int32 f);

// Counts the patterns of the region's reads over `features`, walking each
// usable clip as the allele counts did, with the soft-clip extensions
// behind the read; drops patterns seen in fewer than minScaffoldSupport
// reads.
void buildScaffolds(uint32 start, uint32 end, const std::vector<ReadClip>& clips, int32 minBaseQual,
                    const std::vector<Feature>& features, const std::vector<PositionExtensions>& extensions,
                    ScaffoldCounts& counts, int32 minScaffoldSupport, bool extendSoftclip, int32 minClipLength,
                    int32 minReadMapQual);

// "0:1234_A+2:1240_-+": feature index, position and allele per observed
// entry.
std::string patternText(const std::vector<Feature>& features, const FeaturePattern& pattern);

// Merges the scaffolds into colors, best first, keeps at most maxHaplotype
// of them (as unsigned: a negative setting keeps all) and fills the unset
// entries with each feature's last supported allele. With `trace` the
// counted patterns are printed; with `tally` the reads each feature's
// alleles received through the kept colors.
void colorScaffolds(const ScaffoldCounts& counts, const std::vector<Feature>& features, int32 maxHaplotype,
                    const char* contig, FILE* trace, FILE* tally, std::vector<Color>& colors);

#endif
