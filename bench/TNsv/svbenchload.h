#ifndef BENCH_TNSV_SVBENCHLOAD_H
#define BENCH_TNSV_SVBENCHLOAD_H

// The structural-variant benchmarks' loader of a TNsv data file
// (decompressed) into the pipeline's point map: position POS, clipped bases
// "alt", anchored bases "ref", reads "rct", mapping-quality sum "tmapq",
// depth "rd"; a line is kept when every line is asked for or tmapq / rct is
// above the threshold.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/packedsequence.h"
#include "algo/TNsv/pipeline/svrecords.h"

namespace svbench {

inline std::string infoValue(const std::string& info, const char* key)
{
    const std::string k = std::string(key) + "=";
    size_t at = 0;
    while (at < info.size()) {
        size_t stop = info.find(';', at);
        if (stop == std::string::npos)
            stop = info.size();
        if (info.compare(at, k.size(), k) == 0)
            return info.substr(at + k.size(), stop - at - k.size());
        at = stop + 1;
    }
    return "";
}

inline void loadPoints(const char* path, tnsv::PointMap& points, tnsv::SequenceWordPool& pool, bool everyLine,
                       float threshold)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        std::stringstream s(line);
        for (std::string x; std::getline(s, x, '\t');)
            f.push_back(x);
        if (f.size() < 8)
            continue;
        const unsigned rct = unsigned(std::strtoul(infoValue(f[7], "rct").c_str(), nullptr, 10));
        const unsigned tmapq = unsigned(std::strtoul(infoValue(f[7], "tmapq").c_str(), nullptr, 10));
        if (!everyLine && !(float(tmapq) / float(rct) > threshold))
            continue;
        tnsv::PointMtStruct p;
        p.seq.orientation = infoValue(f[7], "type")[0];
        tnsv::packSequenceParts(p.seq, infoValue(f[7], "alt"), infoValue(f[7], "ref"), pool);
        p.position = unsigned(std::strtoul(f[1].c_str(), nullptr, 10));
        p.end = p.position + 1;
        p.readCount = rct;
        p.mapqSum = tmapq;
        p.depth = unsigned(std::strtoul(infoValue(f[7], "rd").c_str(), nullptr, 10));
        points[f[0]].push_back(p);
    }
}

}  // namespace svbench

#endif
