/*
 * Turns the parameter block into the values the stages read: given parameters win, syn_mode picks
 * the defaults of the rest, and the number of well-supported points later sets the support tier.
 */
#include "algo/TNsv/pipeline/svpipelinesettings.h"

#include "algo/TNsv/pipeline/svlines.h"

namespace tnsv {

SVPipelineSettings effectiveSettings(const TNsv::OncoSVAlgoParam& params)
{
    SVPipelineSettings s;
    const bool syn = params.syn_mode != 0;
    if (params.MaxSVSize_given)
        s.maxSVSize = unsigned(params.MaxSVSize);
    else
        s.maxSVSize = syn ? 1000000u : 2147483647u;
    if (params.min_mapQ_given)
        s.mapqThreshold = float(params.min_maq_sv);
    else
        s.mapqThreshold = syn ? -1.0f : 6.0f;
    s.everyLine = syn;
    if (!params.sv_type.empty())
        s.types = parseSvTypeMask(params.sv_type.c_str());
    else
        s.types = syn ? (svTypeDel | svTypeInv | svTypeDup) : unsigned(svTypeFus);
    s.clustering = params.pairend_mode != 0 && !syn;
    return s;
}

int supportTier(uint64_t wellSupported)
{
    // The bounds are strict: 100000 points still give 3, 100001 give 5.
    if (wellSupported > 1800000)
        return 12;
    if (wellSupported > 1500000)
        return 10;
    if (wellSupported > 1000000)
        return 7;
    if (wellSupported > 100000)
        return 5;
    return 3;
}

int effectiveMinReadSupport(const TNsv::OncoSVAlgoParam& params, int tier)
{
    // Values of -1000 and below mean no override; 0 or -5 is used as given.
    return params.min_read_support_override > -1000 ? params.min_read_support_override : tier;
}

}  // namespace tnsv
