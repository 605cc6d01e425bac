// Circular binary segmentation of one signal with the CNV defaults, timed:
// bench/cnv/segment.sh runs the peer on the same log2 values in the same
// run and compares the breakpoints.
//
//   segment_bench SIGNAL.cnr BREAKPOINTS   writes one "contig<TAB>index"
//                                          line per breakpoint (the
//                                          absolute bin index a segment
//                                          that does not begin its contig
//                                          starts at)

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "algo/cnv/segments.h"
#include "algo/cnv/stoppingboundary.h"
#include "algo/cnv/targetweightmatrix.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: segment_bench SIGNAL.cnr BREAKPOINTS\n");
        return 1;
    }
    std::ifstream in(argv[1]);
    std::string line;
    std::getline(in, line);
    TargetRecordStore store;
    std::vector<const IntervalEntry*> targets;
    std::vector<double> values;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string contig, gene;
        uint32_t start, end;
        double depth, log2;
        fields >> contig >> start >> end >> gene >> depth >> log2;
        targets.push_back(store.add(contig, start, end, "t"));
        values.push_back(log2);
    }
    auto t0 = std::chrono::steady_clock::now();
    stoppingBoundary(10000, 0.01, 0.05);
    double table = seconds(t0);
    auto t1 = std::chrono::steady_clock::now();
    Segments s(targets, values.data());
    s.setParameters(2, 10000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
    s.prepare(true, false);
    s.segmentAllContigs();
    double segmentation = seconds(t1);
    std::ofstream out(argv[2]);
    for (size_t i = 1; i < s.segments.size(); ++i)
        if (s.segments[i]->contig == s.segments[i - 1]->contig)
            out << s.segments[i]->contig << '\t' << s.segments[i]->start << '\n';
    printf("targets %zu segments %zu boundary table %.3f s segmentation %.3f s\n", targets.size(), s.segments.size(),
           table, segmentation);
    return 0;
}
