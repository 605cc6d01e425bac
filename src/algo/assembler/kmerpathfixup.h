#ifndef ALGO_ASSEMBLER_KMERPATHFIXUP_H
#define ALGO_ASSEMBLER_KMERPATHFIXUP_H

// Building and growing the k-mer path graph. `convertKmerGraphToKmerPathGraph`
// compacts the pruned k-mer graph of the smallest size into a path graph,
// with the occurrences of every vertex k-mer in the reference and the reads
// taken from the builder's per-sequence k-mer ids. `fixupKmerPathGraph`
// rebuilds the other graph of the assembler's pair at size k + 1: each path
// is lowered to the (k+1)-mers at its ends, each old vertex's in- and
// out-paths are linked where a reference or read occurrence spells the
// (k+2)-base window across it (or everywhere when links are forced at an
// unbranched side), and simple vertices are merged again; vertices left
// without any path go, as dangling pieces when asked. Scratch tables are
// per thread and reused.

#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/bestpaths.h"
#include "algo/assembler/kmerfactory.h"
#include "algo/assembler/kmergraph.h"
#include "algo/assembler/kmerpathgraph.h"

class TimerLaps;

namespace GRAPH {

// Vertices of the k-mer graph that are not inner vertices of an unbranched
// chain: not exactly one in-edge and one out-edge, or a reference end.
int countNonPathVertices(const SeqKmerGraph& graph);

// `target` must be fresh from init(). The graph must hold a non-path
// vertex and both reference ends.
void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& graph, KmerPathGraph& target,
                                     const ReadSequenceKmerGraphBuilder& builder);

// Converts the graph (of either build) and dumps the result to out; false,
// writing nothing, when the graph lacks a reference end or a non-path
// vertex, which the conversion needs.
bool dumpAsKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& graph,
                         const ReadSequenceKmerGraphBuilder& builder, FILE* out);

// Builds next at size prev.k + 1 from prev. Paths of k + 1 bases keep their
// bases in prev until this returns. refBases is not used. The three stages
// are timed as laps of `laps` from its last boundary (a caller's loop shares
// the boundaries), or of laps of their own when it is null. False, with next
// only half made, when next would lose a reference end (no path of size
// k + 1 carries it): the region has no graph at that size.
bool fixupKmerPathGraph(KmerPathGraph& prev, KmerPathGraph& next, std::vector<HaplotypeInfo>& dangling,
                        const std::string& refBases, bool keepIsolated, bool verbose, bool forceLinks,
                        TimerLaps* laps = nullptr);

// Raises g in place by up to `steps` sizes, as that many fix-ups with forced
// links would, for as long as such a step only lengthens: every valid vertex
// is the k-mer at the end of its one in-path (one in-path, several or no
// out-paths) or at the start of its one out-path (one out-path, several or
// no in-paths) and keeps its id, no path shrinks to a single vertex, the
// reference ends are sources or sinks and stay where they are. The k-mers
// of the first grow leftwards along their in-path, those of the second
// rightwards along their out-path, and so do the paths leaving the first and
// entering the second; occurrences, reference flags and positions follow as
// the steps would make them. Valid vertices and paths end as the steps make
// them; invalid ones keep what they held, and a fix-up from the result makes
// exactly the graph the steps make. Returns the number of sizes taken: 0
// unless the ids are those such a step gives (a fix-up whose every path kept
// two vertices and whose links all merged leaves them so).
int advanceKmerPathGraph(KmerPathGraph& g, int steps);

}  // namespace GRAPH

#endif
