#ifndef READDATA_ALIGNFILES_ALIGNMENTFILE_H
#define READDATA_ALIGNFILES_ALIGNMENTFILE_H

// Opening an alignment input, the one place that knows both readers: a
// file is CRAM when it starts with "CRAM", else BAM, whatever its name. The
// handle comes back as a BAMHandle either way (the CRAM reader, CRAMImpl,
// sits behind the same interface). Failures throw as the readers do;
// "cram input needs reference" and "CRAM inputs must be local files" are
// std::invalid_argument.

#include <string>

#include "readdata/bam/bamhandle.h"

class FAHandle;

// True when the file opens, 26 bytes can be read and they begin with "CRAM".
bool is_cram_file(const char* path);

// Opens an input for reading: CRAM when the file starts with "CRAM", else
// BAM; with loadIndex its index (`indexFile`, else the one beside it) is
// loaded and attached (a missing index is an error). A CRAM needs the
// reference; one behind a URL is refused. The caller owns the handle.
BAMHandle* openAlignmentFile(const std::string& path, FAHandle*& reference, bool loadIndex,
                             const std::string& indexFile = std::string());

// Drops the reference-sequence cache the CRAM readers keep for a reference
// reader; nothing when there is none.
void releaseReferenceCache(FAHandle* reference);

#endif
