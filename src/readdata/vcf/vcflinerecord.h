#ifndef READDATA_VCFLINERECORD_H
#define READDATA_VCFLINERECORD_H

#include <string>
#include <vector>

#include "readdata/vcf/vcfline.h"
#include "readdata/vcf/vcfrecord.h"

// Fills an editable record from an input line, for algorithms that read a VCF
// and write its records back changed (the machine-learning filter adds its
// score and filter). REF and ALT bases are borrowed from the line's text,
// which must stay alive and unchanged while the record is used; everything
// else is copied. QUAL "." is NaN; FILTER and INFO "." are empty; ALT "." is
// no alternate allele; an INFO entry without "=" or with nothing after it is
// a flag; values split at ','; a key given twice keeps its later values.
// Sample column k belongs to sampleNames[k]; columns past the names are not
// read, and a sample's values past the FORMAT keys are dropped.
void recordFromLine(const VCFLine& line, const std::vector<std::string>& sampleNames, VCFRecord& record);

#endif
