// The SNP segmentation of AllelicFraction: segment the sites' minor-fraction
// estimates at the current mean bias, fit, and segment again until the
// breakpoints repeat.

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "algo/algo/algo.h"
#include "algo/cnv/tncnv/allelicfraction.h"

namespace {

// A debug file beside `prefix` ("<prefix><suffix>_XXXXXX"), created
// exclusively (mode 0600) and written through its own descriptor, never
// reopened by name. Best effort: null, after one warning, when it cannot
// be made.
FILE* openDebugFile(const std::string& prefix, const char* suffix)
{
    // The prefix is split at its last slash, because the temporary file is made from a folder and
    // a base name. For ".segments", "out/run1" gives "out" and "run1.segments", "run1" gives ".",
    // and "/run1" gives an empty folder that is passed on as "/".
    const size_t slash = prefix.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : prefix.substr(0, slash);
    const std::string base = (slash == std::string::npos ? prefix : prefix.substr(slash + 1)) + suffix;
    int fd = -1;
    try {
        Algo::tempfile(dir.empty() ? "/" : dir, base, 0, &fd);
    } catch (const std::exception& e) {
        fprintf(stderr, "Warning: TNcnv debug file not written: %s", e.what());
        return nullptr;
    }
    FILE* out = fdopen(fd, "w");
    // A failed fdopen does not take over the descriptor, so it is closed here, and the null stream
    // then goes back to the caller.
    if (!out) {
        close(fd);
        fprintf(stderr, "Warning: TNcnv debug file %s%s not written\n", prefix.c_str(), suffix);
    }
    return out;
}

}  // namespace

void AllelicFraction::writeSignal(const std::vector<double>& signal) const
{
    FILE* out = openDebugFile(debugPrefix, ".segmentation_signal");
    if (!out)
        return;
    // The signal is read by site index, so it must hold one value for each entry of sites.
    for (size_t i = 0; i < sites.size(); ++i)
        fprintf(out, "%s\t%u\t%g\n", sites[i].contig.c_str(), sites[i].position, signal[i]);
    fclose(out);
}

void AllelicFraction::writeSegments() const
{
    FILE* out = openDebugFile(debugPrefix, ".segments");
    if (!out)
        return;
    // A segment's end is exclusive, so its last site is end - 1. Start 4 and end 9 print the
    // positions of sites 4 and 8 and a count of 5.
    for (const std::unique_ptr<Segment>& s : snpSegments->segments)
        fprintf(out, "%s\t%u\t%u\t%d\n", s->contig.c_str(), sites[static_cast<size_t>(s->start)].position,
                sites[static_cast<size_t>(s->end - 1)].position, s->end - s->start);
    fclose(out);
}

// Replaces snpSegments with a segmentation made at the present meanBias. It changes no bias
// itself, so a different result needs a fit between two calls.
void AllelicFraction::segmentSnps()
{
    if (!segmenter)
        throw std::logic_error("AllelicFraction: no segmenter");
    const std::vector<double> signal = snpFractions(meanBias);
    if (debug)
        writeSignal(signal);
    std::vector<const IntervalEntry*> targets;
    // Plain pointers for Segments, while pseudoTargets keeps ownership of the entries.
    targets.reserve(pseudoTargets.size());
    for (const std::unique_ptr<IntervalEntry>& t : pseudoTargets)
        targets.push_back(t.get());
    snpSegments.reset(new Segments(targets, signal.data()));
    segmenter(*snpSegments);
    ++segmentations;
    // Every estimate is above 0, so the log2 transform kept every site and
    // the segments' indices are SNP indices.
    if (snpSegments->numValues != static_cast<int>(sites.size()))
        throw std::runtime_error("TNcnv: the SNP segmentation lost sites.");
    if (snpSegments->segments.empty())
        throw std::runtime_error("TNcnv: no heterozygous sites to segment.");
    if (debug)
        writeSegments();
}

void AllelicFraction::snpSegmentation(int maxPasses)
{
    if (sites.empty())
        throw std::runtime_error("TNcnv: no heterozygous sites to segment.");
    // Both counters describe one call: segmentations grows in segmentSnps, so the closing run
    // after a repeat counts too, and fits grows in the loop below.
    segmentations = fits = 0;
    std::vector<std::vector<int32_t>> history;
    for (int pass = 0;; ++pass) {
        segmentSnps();
        std::vector<int32_t> breakpoints;
        // The last segment's end is left out, as it is no inner border. Segments [0,40) and
        // [40,100) give {40}, and a single segment gives an empty list.
        for (size_t j = 0; j + 1 < snpSegments->segments.size(); ++j)
            breakpoints.push_back(snpSegments->segments[j]->end);
        bool repeated = false;
        // Comparing with every earlier pass also ends a cycle such as A, B, A, which a comparison
        // with the last pass alone would not notice.
        for (const std::vector<int32_t>& h : history)
            repeated = repeated || h == breakpoints;
        if (repeated) {
            segmentSnps();
            break;
        }
        history.push_back(breakpoints);
        // The limit is tested before the fit, so no fit follows the last segmentation. With
        // maxPasses 3 and no repeat there are three segmentations and two fits.
        if (pass + 1 >= maxPasses)
            break;
        fit();
        ++fits;
    }
    if (debug) {
        fprintf(stderr, "SNP segmentation result:\n");
        unsigned j = 0;
        for (const std::unique_ptr<Segment>& s : snpSegments->segments)
            fprintf(stderr, "%u: %s %u -> %u\n", j++, s->contig.c_str(),
                    pseudoTargets[static_cast<size_t>(s->start)]->start,
                    pseudoTargets[static_cast<size_t>(s->end - 1)]->end);
    }
}
