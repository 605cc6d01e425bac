/*
 * Turns sets of INFO and FORMAT keys into annotators ready to run; a key the registry doesn't know
 * is skipped silently, so a misspelt one shows up only as a missing annotator.
 */
#ifndef TESTS_ALGO_ANNOTATOR_ANNOTATORTESTUTIL_H
#define TESTS_ALGO_ANNOTATOR_ANNOTATORTESTUTIL_H

// Annotators made the way the variant-calling base makes them: one per
// builder that owns an enabled key, given its enabled keys.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/annotator/annotator/annotationregistry.h"
#include "common/shell.h"
#include "algo/annotator/annotator/annotator.h"
#include "algo/vcalgo/sitetestutil.h"

typedef std::vector<std::unique_ptr<Annotator>> Annotators;

inline Annotators makeAnnotators(const std::set<std::string>& info, const std::set<std::string>& format, bool gvcf)
{
    std::vector<AnnotatorBuilder*> builders;
    Annotators out;
    // Entry i of builders made entry i of out, so both must grow together. The returned reference
    // stays valid when out grows, because the annotator itself is on the heap.
    auto slot = [&](AnnotatorBuilder* b) -> Annotator& {
        for (size_t i = 0; i < builders.size(); ++i)
            if (builders[i] == b)
                return *out[i];
        builders.push_back(b);
        out.emplace_back(b->create(gvcf));
        return *out.back();
    };
    for (const std::string& k : info)
        if (AnnotatorBuilder* b = AnnotationRegistry::findInfo(k))
            slot(b).infoKeys.insert(k);
    for (const std::string& k : format)
        if (AnnotatorBuilder* b = AnnotationRegistry::findFormat(k))
            slot(b).formatKeys.insert(k);
    return out;
}

#endif
