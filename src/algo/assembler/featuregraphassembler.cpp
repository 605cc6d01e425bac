/*
 * Turns a region's read clips into haplotypes in one pass, each stage filling local vectors that
 * the next one reads. Allele observations become features, and features become colors, by one of
 * three routes chosen by the number of features. Each color is then built into a haplotype and
 * gathered in a local set, which is sorted before anything reaches the caller's set. The stages
 * depend on this order, and most run under their own named timer.
 */
#include "algo/assembler/featuregraphassembler.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "algo/assembler/colorhaplotype.h"
#include "algo/assembler/scaffolds.h"
#include "base/logger.h"
#include "base/timer.h"

namespace {

Logger& featureGraphLogger()
{
    static Logger logger("FeatureGraphAssembler");
    return logger;
}

}  // namespace

void FeatureGraphAssembler::assemble(const Haplotype& ref, const std::vector<ReadClip>& clips, AssemblyResultSet& out)
{
    // These lookups run once, on the first call; later calls reuse the pointers.
    static NamedTimer* collectTimer = findNamedTimer("\"fg_collectFeatures\"");
    static NamedTimer* extendTimer = findNamedTimer("\"fg_extendSoftclips\"");
    static NamedTimer* selectTimer = findNamedTimer("\"fg_selectFeatures\"");
    static NamedTimer* colorTimer = findNamedTimer("\"fg_color\"");
    static NamedTimer* haplotypeTimer = findNamedTimer("\"fg_haplotypes\"");
    const FeatureGraphParam& p = *param;
    // The mask tests the value 4, so flags 4 to 7 are verbose while 3 is not, though 3 still turns
    // on the tally stream given to colorScaffolds.
    const bool verbose = debugFlags & 4;
    const uint32 start = static_cast<uint32>(ref.loc.start), end = static_cast<uint32>(ref.loc.stop);
    const char* refBases = ref.bases;
    const char* contig = ref.loc.contig;

    AssemblyResultSet local;
    local.add(&ref);
    std::vector<Feature> raw, features, singleFeatures;
    std::vector<PositionSoftclips> softclips;
    std::vector<PositionExtensions> extensions;
    {
        TimerScope scope(collectTimer);
        collectFeatures(start, end, clips, refBases, raw, softclips, p.minBaseQual, p.extendSoftclip, p.minClipLength,
                        p.minReadMapQual);
    }
    // Must run after collection, which fills softclips, and before selection, which reads raw.
    // When it is off, extensions stays empty and is still passed on below.
    if (p.extendSoftclip) {
        TimerScope scope(extendTimer);
        extendSoftclips(start, end, refBases, softclips, raw, extensions, p.extendSoftclipThresh);
    }
    {
        TimerScope scope(selectTimer);
        selectFeatures(raw, features, singleFeatures, p);
    }
    if (verbose)
        printFeatureDump(stderr, contig, start, p.extendSoftclip, extensions, features, singleFeatures);

    std::vector<Color> colors;
    size_t scaffolds = 0;
    const size_t n = features.size();
    // One color without alleles keeps the loop below running once, so a haplotype carrying just
    // the single alleles is still built.
    if (n == 0) {
        colors.push_back({{}, 0});
    } else if (n == 1) {
        // A lone feature has nothing to be linked with, so the reads are not consulted: three
        // alleles give the colors {0}, {1} and {2}, all scored 0.
        for (size_t a = 0; a < features[0].alleles.size(); ++a)
            colors.push_back({{static_cast<int32>(a)}, 0});
    } else {
        TimerScope scope(colorTimer);
        ScaffoldCounts counts;
        buildScaffolds(start, end, clips, p.minBaseQual, features, extensions, counts, p.minScaffoldSupport,
                       p.extendSoftclip, p.minClipLength, p.minReadMapQual);
        // Saved here because counts ends with this block and the log line below needs its size.
        scaffolds = counts.size();
        colorScaffolds(counts, features, p.maxHaplotype, contig, verbose ? stderr : nullptr,
                       debugFlags ? stderr : nullptr, colors);
    }
    {
        TimerScope scope(haplotypeTimer);
        for (const Color& color : colors) {
            std::unique_ptr<Haplotype> h(
                buildHaplotype(features, color.alleles, singleFeatures, start, end, refBases, p.cigarByAlignment));
            // Location and score are set before the add, since h is destroyed at the end of each
            // pass.
            h->loc = GenomeLoc{0, ref.loc.start, ref.loc.stop, contig};
            h->score = n >= 2 ? color.score : 0;
            if (verbose)
                fprintf(stderr, "haplotype: %s \n", h->toString(true).c_str());
            local.add(h.get());
        }
    }
    if (n >= 2 && verbose)
        featureGraphLogger().logf(LOG_INFO, "%lu features, %lu scaffolds, %lu colors", static_cast<unsigned long>(n),
                                  static_cast<unsigned long>(scaffolds), static_cast<unsigned long>(colors.size()));
    if (verbose)
        fprintf(stderr, "total haplotype: %d \n", static_cast<int>(local.getHaplotypeCount()));
    // Only pointers are copied, so local keeps its own order and must outlive the loop that adds
    // to out. The stable sort leaves ties in insertion order.
    std::vector<Haplotype*> ordered(local.haplotypes);
    std::stable_sort(ordered.begin(), ordered.end(), compareHaplotypes);
    for (const Haplotype* h : ordered)
        out.add(h);
    if (verbose) {
        // Counts everything in out, including haplotypes it held before this call, unlike the
        // total above, which covers local alone.
        fprintf(stderr, "select %d haplotypes\n", static_cast<int>(out.getHaplotypeCount()));
        for (size_t i = 0; i < out.haplotypes.size(); ++i)
            fprintf(stderr, "haplotype %d : %s \n", static_cast<int>(i), out.haplotypes[i]->toString(true).c_str());
    }
}
