#ifndef READDATA_INDEXFACTORY_H
#define READDATA_INDEXFACTORY_H

// Chooses the form of index for a data file: the one factory above the
// genome index interface and its two forms (tabix and linear), so that
// neither form needs to know the other.

#include "readdata/index/genomeindex.h"

// The form of index kept beside `path`: ".idx" (a linear index) when that
// file exists, else ".tbi" when it exists, else a tabix index for a name
// ending ".gz" and a linear index otherwise. Owned by the caller.
GenomeIndex* openGenomeIndex(const char* path, const IndexOptions& options);

// The form of index a file written at `path` gets, whatever lies beside it:
// a tabix index for a name ending ".gz" (written as BGZF), a linear index
// otherwise. An old index of either form beside the name is removed when the
// file is put in place (outputstage.h), and must not choose the new one's
// form: a stale ".idx" would leave a BGZF output without its ".tbi". Owned
// by the caller.
GenomeIndex* newOutputIndex(const char* path, const IndexOptions& options);

// Replaces the maker of the linear form (null: the built-in LinearIndex).
typedef GenomeIndex* (*LinearIndexFactory)(const IndexOptions& options);
void setLinearIndexFactory(LinearIndexFactory factory);

#endif
