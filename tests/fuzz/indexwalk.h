#ifndef TESTS_FUZZ_INDEXWALK_H
#define TESTS_FUZZ_INDEXWALK_H

// What a reader does with a loaded feature index, for the index fuzz
// targets: a wide and a narrow query of every contig it names, the chunks
// merged as the reader merges them (`shift` as in GenomeIndex::mergeChunks).

class GenomeIndex;

void queryEveryContig(const GenomeIndex& index, unsigned shift);

#endif
