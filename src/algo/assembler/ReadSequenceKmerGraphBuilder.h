#ifndef ALGO_ASSEMBLER_READSEQUENCEKMERGRAPHBUILDER_H
#define ALGO_ASSEMBLER_READSEQUENCEKMERGRAPHBUILDER_H

// Read threading: builds the k-mer graph of one active region for one k-mer
// size from the region's sequence list. At construction every sequence of
// at least k bases becomes the list of its k-mer ids (grouped by sample, in
// list order); a build then decides which k-mers are unique and threads
// the sequences one after the other, each as a walk that reuses the edges
// and unique-k-mer vertices of earlier walks and adds new ones where it
// diverges. Edges count the passes in total and per sample; the reference's
// walk fixes the reference source and sink. The read-threading assembler
// uses `buildReadThreadingGraph` per k-mer size; the multi-k-mer assembler
// `buildMultiKmerGraph`, after which it reads the samples' k-mer ids. The
// builder owns its k-mer id lists only: the list, the k-mer table and the
// returned graph are the caller's.

#include <vector>

#include "algo/assembler/kmerfactory.h"
#include "algo/assembler/kmergraph.h"
#include "algo/assembler/readsequencelist.h"

namespace GRAPH {

class ReadSequenceKmerGraphBuilder {
public:
    // One sample: entries carrying the same name pointer, in list order.
    struct Sample {
        const char* name;
        std::vector<SeqKmers*> seqs;
    };

    int32 kmerSize;
    int32 samplesCapacity;
    KMerFactory* table;  // not owned
    bool built = false;
    int32 dumpCounter = 0;
    ReadSequenceList* list;                            // not owned
    std::vector<int32> nonUniqueKmers;                 // per k-mer id: sequences repeating it
    std::vector<SeqKmerGraph::Vertex> uniqueVertices;  // per k-mer id
    bool countBackwards = true;
    bool countThroughBranches = false;
    int32 refSourceKmerId = -1;
    bool allowRefNonUnique;
    bool startAtExistingVertex;
    bool mergeRefIntoUnique = false;
    std::vector<Sample> samples;
    // Node pools for the graphs built (the assembler's); null: the graph's own.
    SeqKmerGraph::Pools* pools = nullptr;

    // Throws std::runtime_error "bad minkKmerSize" for kmerSize <= 0.
    ReadSequenceKmerGraphBuilder(int kmerSize, KMerFactory* table, ReadSequenceList* list, bool startAtExistingVertex,
                                 int samplesCapacity, bool allowRefNonUnique);
    ~ReadSequenceKmerGraphBuilder();
    ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
    ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;

    // A new graph (the caller's), or null when the reference repeats a
    // k-mer and allowRefNonUnique is off. traceFlags bit 0x20 dumps the
    // graph after every threaded sequence.
    SeqKmerGraph* buildReadThreadingGraph(int32* idCounter, int traceFlags);
    // Every k-mer counts as unique; the reference may rejoin its own vertices.
    SeqKmerGraph* buildMultiKmerGraph(int32* idCounter, int traceFlags);

private:
    void prepare();
    void clearSequences();
    // True when the first sequence (the reference) repeats a k-mer.
    bool countUniqueness();
    void resetForBuild(uint64 n);
    void threadAll(SeqKmerGraph& g, int traceFlags);
    int firstThreadPosition(const SeqKmers& s) const;
    void threadKmers(SeqKmerGraph& g, const SeqKmers& s);
    void reinforceBackwards(SeqKmerGraph& g, SeqKmerGraph::Vertex v, const Kmer* kmer, int i, int count);
    SeqKmerGraph::Vertex extendToKmer(SeqKmerGraph& g, SeqKmerGraph::Vertex prev, const ReadSequence& seq, uint64 x);
    SeqKmerGraph::Vertex newVertex(SeqKmerGraph& g, uint64 x);

    std::vector<SeqKmers> storage_;  // every prepared sequence, in list order
    std::vector<uint32> seenIn_;     // scratch of the uniqueness count
    std::vector<uint32> countedIn_;
};

}  // namespace GRAPH

#endif
