#ifndef ALGO_MODEL_ML_VARIANTMODEL_H
#define ALGO_MODEL_ML_VARIANTMODEL_H

// The per-line work of the model algorithms on the worker threads. Each
// algorithm owns one model; each engine works on a clone that shares the
// parent's loaded state; each shard's state leaves the engine as a Result
// and is merged into the algorithm's model, in shard order, by the merger
// thread.

#include <cstdint>
#include <memory>
#include <string>

class TNModel;
class VCFRecord;
struct VCFLine;

class VariantModel {
public:
    class Result {
    public:
        virtual ~Result() {}
        virtual int64_t memoryFootprint() const { return 1024; }
    };

    virtual ~VariantModel() {}
    // A model for one engine, sharing this one's loaded or compiled state.
    virtual VariantModel* clone() const = 0;
    // One input line with the tag of its source (training).
    virtual void addLine(int tag, const VCFLine& line) = 0;
    // Scores one input line into the record; true when it was rejected.
    virtual bool apply(const VCFLine& line, VCFRecord& record) = 0;
    // Clears the per-shard state (init and every shard start).
    virtual void reset() {}
    // The state of the shard just ended (owned by the caller); may be null.
    virtual Result* makeResult() { return nullptr; }
    // Adds one shard's result; a null result changes nothing.
    virtual void mergeResult(const Result* result) = 0;
    // The one-line report of the run.
    virtual std::string summary() const = 0;
};

// The scoring model of "TNModelApply": applies a shared model set to every
// line and counts the records that pass.
class TNModelApply : public VariantModel {
public:
    struct Counts : public Result {
        int64_t positives = 0;
        int64_t total = 0;
    };

    // Shares an already loaded model set.
    explicit TNModelApply(std::shared_ptr<const TNModel> model);

    VariantModel* clone() const override;
    void addLine(int, const VCFLine&) override {}
    bool apply(const VCFLine& line, VCFRecord& record) override;
    void reset() override;
    Result* makeResult() override;
    void mergeResult(const Result* result) override;
    // "Total predicted positive cases: P, out of total T records. The rate
    // is R" with R = P / T as "%f"; 0.000000 while nothing was counted.
    std::string summary() const override;

    const Counts& counts() const { return tally; }

private:
    std::shared_ptr<const TNModel> model;
    Counts tally;
};

#endif
