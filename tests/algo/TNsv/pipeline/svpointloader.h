#ifndef TESTS_ALGO_TNSV_PIPELINE_SVPOINTLOADER_H
#define TESTS_ALGO_TNSV_PIPELINE_SVPOINTLOADER_H

// Test-only loader of a TNsv data file into the structural-variant
// pipeline's point map, line by line as the pipeline's loader takes them:
// position POS, end POS + 1, side from "type", clipped bases "alt" and
// anchored bases "ref", reads "rct", mapping-quality sum "tmapq", depth
// "rd"; a line is kept when every line is asked for or when tmapq / rct (in
// single precision) is above the threshold.

#include <cstdlib>
#include <string>

#include "algo/TNsv/pipeline/packedsequence.h"
#include "algo/TNsv/pipeline/svrecords.h"
#include "common/files.h"
#include "common/shell.h"

namespace svtest {

inline std::string infoValue(const std::string& info, const std::string& key)
{
    size_t at = 0;
    while (at < info.size()) {
        size_t stop = info.find(';', at);
        if (stop == std::string::npos)
            stop = info.size();
        if (info.compare(at, key.size() + 1, key + "=") == 0)
            return info.substr(at + key.size() + 1, stop - at - key.size() - 1);
        at = stop + 1;
    }
    return "";
}

// Returns the lines read.
inline size_t loadDataFile(const std::string& path, tnsv::PointMap& points, tnsv::SequenceWordPool& pool,
                           bool everyLine, float threshold)
{
    size_t read = 0;
    for (const std::string& line : splitLines(runCommand("bgzip -dc " + shellQuote(path) + " | grep -v '^#'"))) {
        std::vector<std::string> f;
        size_t at = 0;
        for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            f.push_back(line.substr(at, tab - at));
        f.push_back(line.substr(at));
        if (f.size() < 8)
            continue;
        ++read;
        const std::string& info = f[7];
        const unsigned rct = unsigned(std::strtoul(infoValue(info, "rct").c_str(), nullptr, 10));
        const unsigned tmapq = unsigned(std::strtoul(infoValue(info, "tmapq").c_str(), nullptr, 10));
        if (!everyLine && !(float(tmapq) / float(rct) > threshold))
            continue;
        tnsv::PointMtStruct p;
        p.seq.orientation = infoValue(info, "type")[0];
        tnsv::packSequenceParts(p.seq, infoValue(info, "alt"), infoValue(info, "ref"), pool);
        p.position = unsigned(std::strtoul(f[1].c_str(), nullptr, 10));
        p.end = p.position + 1;
        p.readCount = rct;
        p.mapqSum = tmapq;
        p.depth = unsigned(std::strtoul(infoValue(info, "rd").c_str(), nullptr, 10));
        points[f[0]].push_back(p);
    }
    return read;
}

}  // namespace svtest

#endif
