#include "algo/pairhmm/pairhmm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <strings.h>

#include "algo/pairhmm/pairhmmcpu.h"
#include "algo/pairhmm/pairhmmengine.h"
#include "algo/pairhmm/pairhmmenginehr.h"
#include "algo/pairhmm/pairhmmenginerh.h"
#include "algo/pairhmm/pairhmmmodel.h"
#include "algo/pairhmm/pairhmmvector.h"

namespace {

// The thread's engines live as long as the thread and are freed with it.
thread_local PairHMM::Engine* primaryEngine = nullptr;
thread_local PairHMM::Engine* twinEngine = nullptr;
thread_local std::unique_ptr<PairHMM::Engine> ownedPrimary;
thread_local std::unique_ptr<PairHMM::Engine> ownedTwin;
thread_local std::vector<int> hapOrder;

bool isEngineName(const char* name) {
  static const char* const names[] = {"drh",    "frh",    "dhr",    "fhr",
                                      "drhsse", "frhsse", "dhrsse", "fhrsse",
                                      "drhavx", "frhavx", "dhravx", "fhravx"};
  for (const char* n : names)
    if (std::strcmp(n, name) == 0) return true;
  return false;
}

// An unknown name in `phmm` is a user error reported before any work starts.
void checkEngineSwitch() {
  const char* name = std::getenv("phmm");
  if (name && !isEngineName(name))
    throw std::invalid_argument(std::string("PairHMM: unknown engine \"") + name +
                                "\" in environment variable phmm");
}

}  // namespace

// ---- PairHMM ----

// The engine switch is checked before the model exists, so that a refused
// construction leaves nothing behind.
PairHMM::PairHMM(int gop, int gcp) : model_((checkEngineSwitch(), new IndelModel(gop, gcp))) {}

PairHMM::PairHMM(int pcrModel) : model_((checkEngineSwitch(), new HaploModel(pcrModel))) {}

PairHMM::PairHMM(TumorNormal, int pcrModel, int normalSample)
    : model_((checkEngineSwitch(), new TumorNormalModel(pcrModel, normalSample))) {}

PairHMM::~PairHMM() { delete model_; }

bool PairHMM::setParams(const std::map<std::string, double>& settings) {
  return model_->setParams(settings);
}

// ---- engines ----

PairHMM::Engine* makePairHMMEngine(const char* name) {
  if (std::strcmp(name, "drh") == 0) return new EngineRH<double>();
  if (std::strcmp(name, "frh") == 0) return new EngineRH<float>();
  if (std::strcmp(name, "dhr") == 0) return new EngineHR<double>();
  if (std::strcmp(name, "fhr") == 0) return new EngineHR<float>();
  if (std::strcmp(name, "drhsse") == 0) return new EngineRHSSE<double>();
  if (std::strcmp(name, "frhsse") == 0) return new EngineRHSSE<float>();
  if (std::strcmp(name, "dhrsse") == 0) return new EngineHRSSE<double>();
  if (std::strcmp(name, "fhrsse") == 0) return new EngineHRSSE<float>();
  if (std::strcmp(name, "drhavx") == 0) return new EngineRHAVX<double>();
  if (std::strcmp(name, "frhavx") == 0) return new EngineRHAVX<float>();
  if (std::strcmp(name, "dhravx") == 0) return new EngineHRAVX<double>();
  if (std::strcmp(name, "fhravx") == 0) return new EngineHRAVX<float>();
  return nullptr;
}

const char* defaultPairHMMEngineName() {
  if (pairHMMCpuHasAVX()) return "fhravx";
  if (pairHMMCpuHasSSE41()) return "frhsse";
  return "frh";
}

void selectPairHMMEngine() {
  if (primaryEngine) return;
  const char* env = std::getenv("phmm");
  const std::string name = env ? env : defaultPairHMMEngineName();
  std::unique_ptr<PairHMM::Engine> primary(makePairHMMEngine(name.c_str()));
  if (!primary)
    throw std::invalid_argument("PairHMM: unknown engine \"" + name +
                                "\" in environment variable phmm");
  std::unique_ptr<PairHMM::Engine> twin;
  if (name[0] != 'd') {
    std::string twinName = name;
    twinName[0] = 'd';
    twin.reset(makePairHMMEngine(twinName.c_str()));
  }
  ownedPrimary = std::move(primary);
  ownedTwin = std::move(twin);
  primaryEngine = ownedPrimary.get();
  twinEngine = ownedTwin.get();
}

void setPairHMMEngines(PairHMM::Engine* primary, PairHMM::Engine* twin) {
  primaryEngine = primary;
  twinEngine = twin;
}

// ---- likelihoods ----

void computeLikelihoodChunk(const PairHMM* hmm, const std::vector<PairHMMRead>& reads,
                            const std::vector<PairHMMHaplotype>& haplotypes, double* matrix,
                            unsigned from, unsigned to, int debug) {
  const PairHMM::Model* model = hmm->model();
  const int nHaps = static_cast<int>(haplotypes.size());
  std::vector<int>& order = hapOrder;
  order.resize(nHaps);
  int maxHapLen = 0, refIndex = -1;
  for (int h = 0; h < nHaps; ++h) {
    order[h] = h;
    maxHapLen = std::max(maxHapLen, haplotypes[h].length);
    if (haplotypes[h].aux) refIndex = h;
  }
  int maxReadLen = 0;
  for (unsigned r = from; r < to; ++r) maxReadLen = std::max(maxReadLen, reads[r].length);

  // Neighbours in byte order share the longest prefixes, which the engines
  // do not recompute.
  std::sort(order.begin(), order.end(), [&haplotypes](int a, int b) {
    const PairHMMHaplotype& x = haplotypes[a];
    const PairHMMHaplotype& y = haplotypes[b];
    const int n = std::min(x.length, y.length);
    const int c = n ? std::memcmp(x.bases, y.bases, n) : 0;
    return c != 0 ? c < 0 : x.length < y.length;
  });

  selectPairHMMEngine();
  PairHMM::Engine* engine = primaryEngine;
  const int scratchBytes = model->engineBufferSize(maxReadLen);
  engine->initialize(maxReadLen, maxHapLen, scratchBytes);

  for (unsigned r = from; r < to; ++r) {
    double* row = matrix + static_cast<std::size_t>(r) * nHaps;
    if (nHaps > 0 && std::isnan(row[0])) continue;
    const PairHMMRead& read = reads[r];
    const bool trace = debug < 0;
    model->setupRead(read, engine, trace);
    for (int h : order) {
      const PairHMMHaplotype& hap = haplotypes[h];
      if (trace) {
        std::fprintf(stderr, "%s\t", hap.aux ? "REF" : "HAP");
        std::fwrite(hap.bases, 1, hap.length, stderr);
        std::fputc('\n', stderr);
      }
      double v = engine->compute(read.length, read.bases, hap.length, hap.bases, trace);
      if (v < kPairHMMTwinThreshold && twinEngine) {
        // Single precision underflows first: such cells are scored again
        // in double, from scratch.
        twinEngine->initialize(maxReadLen, maxHapLen, scratchBytes);
        model->setupRead(read, twinEngine, trace);
        v = twinEngine->compute(read.length, read.bases, hap.length, hap.bases, trace);
      }
      row[h] = v;
    }
    model->adjustLikelihoods(read, row, nHaps, refIndex);
  }
}

// ---- settings ----

std::map<std::string, double> parsePairHMMSettings(const std::string& algoName,
                                                   const std::string& text) {
  std::map<std::string, double> settings;
  if (text.empty()) return settings;
  const auto bad = [&]() {
    return std::invalid_argument(algoName + ": invalid phmm_param format " + text);
  };
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, end - start);
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos || eq + 1 == item.size()) throw bad();
    const char* value = item.c_str() + eq + 1;
    char* stop = nullptr;
    const double v = std::strtod(value, &stop);
    if (stop == value || *stop != '\0') throw bad();
    settings[item.substr(0, eq)] = v;
    if (end == text.size()) break;
    start = end + 1;
  }
  return settings;
}

void applyPairHMMSettings(PairHMM& hmm, const std::string& algoName, const std::string& text) {
  if (!hmm.setParams(parsePairHMMSettings(algoName, text)))
    throw std::invalid_argument(algoName + ": invalid phmm_param settings " + text);
}

int parsePCRIndelModel(const std::string& algoName, const std::string& value) {
  static const char* const names[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
  for (int i = 0; i < 4; ++i)
    if (strcasecmp(value.c_str(), names[i]) == 0) return i;
  throw std::invalid_argument(algoName + ": invalid PCR indel model " + value);
}
