#ifndef ALGO_TNSV_PIPELINE_SVPIPELINESETTINGS_H
#define ALGO_TNSV_PIPELINE_SVPIPELINESETTINGS_H

// The effective values of a structural-variant pipeline call, fixed from
// its parameter block at the start and read by every stage.

#include <cstdint>

#include "algo/TNsv/tnsv.h"

namespace tnsv {

// The values every stage reads, fixed from the parameter block at the start.
struct SVPipelineSettings {
    unsigned maxSVSize = 0;   // the effective MaxSVSize
    float mapqThreshold = 0;  // a point's mean mapping quality must exceed it
    bool everyLine = false;   // syn_mode: every evidence line is a point
    unsigned types = 0;       // svType* bits
    bool clustering = false;  // the read-pair clustering runs
};

SVPipelineSettings effectiveSettings(const TNsv::OncoSVAlgoParam& params);

// The support tier of a load with `wellSupported` points of more than 3
// reads: 3, 5, 7, 10 or 12.
int supportTier(uint64_t wellSupported);

// min_read_support_override when it is above -1000, else the tier.
int effectiveMinReadSupport(const TNsv::OncoSVAlgoParam& params, int tier);

}  // namespace tnsv

#endif
