#ifndef ALGO_ANNOTATOR_ANNOTATOR_ANNOTATOR_H
#define ALGO_ANNOTATOR_ANNOTATOR_ANNOTATOR_H

// Annotators compute the INFO and FORMAT annotations of called sites. Each
// class owns a fixed table of the keys it can write; a builder per class
// registers those keys at start-up and makes annotators on demand. One set of
// annotators is shared by all engines, so annotate() only reads members.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "algo/vcalgo/site/variantsite.h"

class VCFHeader;
class VCFRecord;

enum AnnotationKind {
    ANNOTATION_INFO = 1,
    ANNOTATION_FORMAT = 2
};

// One key of an annotator's table. Description holds its double quotes and is
// written to the header as it is. A table ends with an entry whose id is null.
struct AnnotationKeyDef {
    int kind;
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

class Annotator {
public:
    // Combines one INFO annotation over several inputs of a site.
    class RawData {
    public:
        explicit RawData(const char* key) : key_(key) {}
        virtual void reset() = 0;
        // alleleMap[i]: the input's allele group of output allele i, or -1.
        virtual bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) = 0;
        // False when there is nothing to write.
        virtual bool format(std::string& key, std::string& value) const = 0;
        virtual ~RawData() {}

    protected:
        std::string key_;
    };

    const AnnotationKeyDef* keyDefs;
    bool gvcfMode;
    std::set<std::string> infoKeys;
    std::set<std::string> formatKeys;

    Annotator(const AnnotationKeyDef* defs, bool gvcf) : keyDefs(defs), gvcfMode(gvcf) {}
    virtual void annotate(VCFRecord& record, const VariantSite& site) const = 0;
    // Removes the header lines of every owned key and adds back those of the
    // enabled ones, with the table's definitions.
    virtual void addHeaderLines(VCFHeader& header);
    virtual ~Annotator() {}

    bool infoEnabled(const char* key) const { return infoKeys.count(key) != 0; }
    bool formatEnabled(const char* key) const { return formatKeys.count(key) != 0; }
    void addInfo(VCFRecord& record, const char* key, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    void addInfoDouble(VCFRecord& record, const char* key, const double& value) const;

protected:
    // Key-set edits of the output mode: when `from` is in `set`, remove it
    // (unless keep) and insert `to` into `into`.
    static bool substitute(std::set<std::string>& set, const char* from, std::set<std::string>& into, const char* to,
                           bool keep = false);
};

// No virtual destructor: builders are static objects that live for the run.
class AnnotatorBuilder {
public:
    virtual Annotator* create(bool gvcfMode) = 0;
    virtual Annotator::RawData* createRawData(const char* key) = 0;
};

void registerAnnotator(const char* key, int kind, AnnotatorBuilder* builder);

// The builder of annotator class X; registers every key of X's table when it
// is constructed (a static object, so before main). X provides a constructor
// X(const AnnotationKeyDef*, bool gvcfMode) and a static
// createRawData(const char* key).
template <class X>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
public:
    explicit TemplateAnnotatorBuilder(const AnnotationKeyDef* defs) : keyDefs(defs)
    {
        for (const AnnotationKeyDef* d = defs; d->id; ++d)
            registerAnnotator(d->id, d->kind, this);
    }
    Annotator* create(bool gvcfMode) override { return new X(keyDefs, gvcfMode); }
    Annotator::RawData* createRawData(const char* key) override { return X::createRawData(key); }

    const AnnotationKeyDef* keyDefs;
};

#endif
