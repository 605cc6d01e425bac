#ifndef ALGO_PAIRHMM_PAIRHMM_H
#define ALGO_PAIRHMM_PAIRHMM_H

// The pair-HMM's vocabulary: the read clips and haplotypes it scores, the
// PairHMM object that owns one error model (built with the models in
// pairhmmmodel.cpp), and the parsing of its settings. Engines and models
// build on this header; pairhmmlikelihood.h computes likelihood matrices
// and pairhmmenginefactory.h chooses the engines.

#include <map>
#include <string>
#include <vector>

#include "base/types.h"

// One read clip as the pair-HMM sees it. All texts start at the clip's start
// offset in the read. The callers fill it from their read clips.
struct PairHMMRead {
    const char* name = "";
    const char* bases = nullptr;     // upper-case bases, length L
    const char* quals = nullptr;     // base qualities, phred without offset
    const char* insQuals = nullptr;  // "BI" text (phred + 33); null when absent
    const char* delQuals = nullptr;  // "BD" text (phred + 33); null when absent
    int insLength = 0;               // characters of the "BI" text from the clip start
    int delLength = 0;
    int length = 0;       // L = clip end offset - clip start offset
    uint32 refStart = 0;  // 0-based reference start of the clip
    uint32 refEnd = 0;    // exclusive reference end of the clip
    unsigned char mapQual = 0;
    int sampleIndex = -1;  // sample of the read's read group
    // Base qualities with the overlapping mate taken into account: copies them
    // into the buffer (length bytes) and returns it, or returns the read's own
    // array. Null means `quals` needs no adjustment.
    const char* (*getQuals)(const void* source, char* buffer) = nullptr;
    const void* source = nullptr;
};

// One candidate haplotype: its bases and the auxiliary value of the allele
// view (non-zero marks the reference haplotype).
struct PairHMMHaplotype {
    const char* bases = nullptr;
    int length = 0;
    int aux = 0;
};

class PairHMM {
public:
    class Model;
    class Engine;

    // Tells the tumor/normal constructor from the indel one, whose arguments
    // have the same types.
    struct TumorNormal {};

    PairHMM(int gop, int gcp);                             // IndelModel
    explicit PairHMM(int pcrModel);                        // HaploModel
    PairHMM(TumorNormal, int pcrModel, int normalSample);  // TumorNormalModel
    virtual ~PairHMM();
    PairHMM(const PairHMM&) = delete;
    PairHMM& operator=(const PairHMM&) = delete;

    bool setParams(const std::map<std::string, double>& settings);
    const Model* model() const { return model_; }

private:
    Model* model_;
};

// Turns a `phmm_param` text ("key=value,key=value") into settings; throws
// std::invalid_argument "<algo>: invalid phmm_param format <text>".
std::map<std::string, double> parsePairHMMSettings(const std::string& algoName, const std::string& text);

// Parses the text and hands it to the PairHMM; throws std::invalid_argument
// "<algo>: invalid phmm_param settings <text>" when a setting is rejected.
void applyPairHMMSettings(PairHMM& hmm, const std::string& algoName, const std::string& text);

// PCR indel model index of a `pcr_indel_model` option value (NONE, HOSTILE,
// AGGRESSIVE, CONSERVATIVE, any case); throws std::invalid_argument
// "<algo>: invalid PCR indel model <value>" otherwise.
int parsePCRIndelModel(const std::string& algoName, const std::string& value);

// Scores below this are recomputed on the double-precision twin.
constexpr double kPairHMMTwinThreshold = -64.12;

#endif
