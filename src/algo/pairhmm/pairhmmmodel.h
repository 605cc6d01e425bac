#ifndef ALGO_PAIRHMM_PAIRHMMMODEL_H
#define ALGO_PAIRHMM_PAIRHMMMODEL_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"

// Turns one read clip into the per-position probabilities of an engine and
// post-processes the read's row of likelihoods. Models are read-only during
// the run; per-read work goes into the engine's scratch.
class PairHMM::Model {
public:
    virtual bool setParams(const std::map<std::string, double>& settings);
    virtual ~Model();
    virtual int engineBufferSize(int maxReadLen) const;
    virtual void setupRead(const PairHMMRead& read, PairHMM::Engine* engine, bool trace) const = 0;
    virtual void adjustLikelihoods(const PairHMMRead& read, double* row, int nHaps, int refIndex) const;
};

// The pileup genotyper's model: gap-open qualities from the indel-quality tags
// or, when the read lacks one, from homopolymer runs.
class IndelModel : public PairHMM::Model {
public:
    IndelModel(int gop, int gcp);
    bool setParams(const std::map<std::string, double>& settings) override;
    void setupRead(const PairHMMRead& read, PairHMM::Engine* engine, bool trace) const override;

    std::vector<uint8_t> gapOpenTable;  // by homopolymer run length
    uint8_t gop;
    uint8_t gcp;
};

// The haplotype callers' model: mapping-quality cap, PCR tandem-repeat cap,
// mismapping floor and poorly-modelled-read filter.
class HaploModel : public PairHMM::Model {
public:
    explicit HaploModel(int pcrModel);
    bool setParams(const std::map<std::string, double>& settings) override;
    void setupRead(const PairHMMRead& read, PairHMM::Engine* engine, bool trace) const override;
    void adjustLikelihoods(const PairHMMRead& read, double* row, int nHaps, int refIndex) const override;
    // Number of copies of the tandem repeat that follows position i (forward
    // and backward copies), capped at 20.
    static int repeatCount(const char* bases, int length, int i);
    // repeatCount of every position but the last into counts[0, length - 1);
    // `padded` is scratch.
    static void repeatCounts(const char* bases, int length, uint8_t* counts, std::vector<char>& padded);

    int pcrModel;
    double pcrErrorRate;
    std::vector<uint8_t> pcrTable;
    uint8_t constantGCP = 10;
    uint8_t mapQualCap = 0;
    uint8_t baseQualThresh = 18;
    double log10MismapRate = -4.5;
    double maxErrorRatePerBase = 0.02;
    double maxErrorsForRead = 2;
    double log10QualPerBase = -4;
    int filterPoorlyModeledRead = 1;

private:
    void buildPcrTable();
};

// The tumor/normal caller's model: the normal sample's reads use one
// HaploModel (base qualities capped at 60), every other read another.
class TumorNormalModel : public PairHMM::Model {
public:
    TumorNormalModel(int pcrModel, int normalSample);
    bool setParams(const std::map<std::string, double>& settings) override;
    void setupRead(const PairHMMRead& read, PairHMM::Engine* engine, bool trace) const override;
    void adjustLikelihoods(const PairHMMRead& read, double* row, int nHaps, int refIndex) const override;

    int normalSample;
    HaploModel tumor;
    HaploModel normal;

private:
    const HaploModel& modelFor(const PairHMMRead& read) const
    {
        return read.sampleIndex == normalSample ? normal : tumor;
    }
};

// The trace line of a read: name, clip range, bases, qualities and the two
// indel-quality texts (missing characters shown as 'N', quality 45).
void dumpReadForPairHMM(std::FILE* out, const PairHMMRead& read, const char* quals, const char* ins, int insLength,
                        const char* del, int delLength);

// Quality of the default indel-quality character 'N'.
constexpr int kDefaultIndelQual = 45;

#endif
