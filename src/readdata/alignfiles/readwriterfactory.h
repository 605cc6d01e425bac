#ifndef READDATA_ALIGNFILES_READWRITERFACTORY_H
#define READDATA_ALIGNFILES_READWRITERFACTORY_H

// Makes the writers of reads by format name: "bam" (any case) selects the
// BAM writers, any other format name the CRAM writers. The one unit above
// both the writer interfaces and the writers that implement them.

#include <map>
#include <string>

#include "readdata/bam/readwriter.h"

// Level from option `bam_compression`, -1 when absent.
ReadWriter* createReadWriter(const std::string& path, FAHandle*& reference,
                             const std::map<std::string, std::string>& options, const std::string& format);
ParallelReadWriter* createParallelReadWriter(const std::string& path, FAHandle*& reference,
                                             const std::map<std::string, std::string>& options,
                                             const std::string& format);

#endif
