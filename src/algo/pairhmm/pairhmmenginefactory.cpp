/*
 * Turns engine names into engine objects and picks a default for the processor. In a name, the
 * first letter chooses double or float, the next two the read-major or haplotype-major class, and
 * the suffix the vector variant. The environment check builds no engine, so a bad name can be
 * refused early. The name list and the comparison chain must stay in step: a name found only in
 * the list would pass the check and then yield null.
 */
#include "algo/pairhmm/pairhmmenginefactory.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/pairhmm/pairhmmcpu.h"
#include "algo/pairhmm/pairhmmenginehr.h"
#include "algo/pairhmm/pairhmmenginerh.h"
#include "algo/pairhmm/pairhmmvector.h"
#include "base/env.h"

namespace {

bool isEngineName(const char* name)
{
    static const char* const names[] = {"drh",    "frh",    "dhr",    "fhr",    "drhsse", "frhsse",
                                        "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};
    for (const char* n : names)
        if (std::strcmp(n, name) == 0)
            return true;
    return false;
}

}  // namespace

// An unknown name in `phmm` is a user error reported before any work starts.
void checkPairHMMEngineSwitch()
{
    const char* name = envText(kEnvPairHmmEngine);
    if (name && !isEngineName(name))
        throw std::invalid_argument(std::string("PairHMM: unknown engine \"") + name +
                                    "\" in environment variable phmm");
}

// The match is exact and the caller owns the result. selectPairHMMEngine swaps a leading 'f' for
// 'd' to get the twin, so "fhravx" needs "dhravx" here too.
PairHMM::Engine* makePairHMMEngine(const char* name)
{
    if (std::strcmp(name, "drh") == 0)
        return new EngineRH<double>();
    if (std::strcmp(name, "frh") == 0)
        return new EngineRH<float>();
    if (std::strcmp(name, "dhr") == 0)
        return new EngineHR<double>();
    if (std::strcmp(name, "fhr") == 0)
        return new EngineHR<float>();
    if (std::strcmp(name, "drhsse") == 0)
        return new EngineRHSSE<double>();
    if (std::strcmp(name, "frhsse") == 0)
        return new EngineRHSSE<float>();
    if (std::strcmp(name, "dhrsse") == 0)
        return new EngineHRSSE<double>();
    if (std::strcmp(name, "fhrsse") == 0)
        return new EngineHRSSE<float>();
    if (std::strcmp(name, "drhavx") == 0)
        return new EngineRHAVX<double>();
    if (std::strcmp(name, "frhavx") == 0)
        return new EngineRHAVX<float>();
    if (std::strcmp(name, "dhravx") == 0)
        return new EngineHRAVX<double>();
    if (std::strcmp(name, "fhravx") == 0)
        return new EngineHRAVX<float>();
    return nullptr;
}

// The order matters: a processor with AVX would normally pass the SSE4.1 test as well.
const char* defaultPairHMMEngineName()
{
    if (pairHMMCpuHasAVX())
        return "fhravx";
    if (pairHMMCpuHasSSE41())
        return "frhsse";
    return "frh";
}
