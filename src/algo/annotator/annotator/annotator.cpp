/*
 * Ties header lines and record values to the same sets of enabled keys, so a disabled key is
 * dropped from both. Subclasses can swap keys through substitute, which has to happen before the
 * header lines are written from those sets.
 */
#include "algo/annotator/annotator/annotator.h"

#include <cstdarg>

#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

void Annotator::addHeaderLines(VCFHeader& header)
{
    for (const AnnotationKeyDef* d = keyDefs; d->id; ++d) {
        if (d->kind == ANNOTATION_INFO) {
            // Removed even when the key is disabled, so a definition already in the header does
            // not outlive it.
            header.removeInfo(d->id);
            if (infoKeys.count(d->id))
                header.addInfo(d->id, d->number, d->type, d->description);
        } else {
            header.removeFormat(d->id);
            if (formatKeys.count(d->id))
                header.addFormat(d->id, d->number, d->type, d->description);
        }
    }
}

void Annotator::addInfo(VCFRecord& record, const char* key, const char* format, ...) const
{
    if (!infoEnabled(key))
        return;
    va_list args;
    va_start(args, format);
    record.addInfoV(key, format, args);
    va_end(args);
}

void Annotator::addInfoDouble(VCFRecord& record, const char* key, const double& value) const
{
    if (infoEnabled(key))
        record.addInfoDouble(key, value);
}

bool Annotator::substitute(std::set<std::string>& set, const char* from, std::set<std::string>& into, const char* to,
                           bool keep)
{
    if (!set.count(from))
        return false;
    // With keep set, both keys end up enabled, possibly in different sets.
    if (!keep)
        set.erase(from);
    into.insert(to);
    return true;
}
