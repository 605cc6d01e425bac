#ifndef ALGO_VARCAL_VARIANTDATUM_H
#define ALGO_VARCAL_VARIANTDATUM_H

// One variant site as the recalibration's training and scoring data, and
// the rules that make one from a VCF line. VarCal's engines fill data
// points shard by shard (fillVariantDatum), the training run prepares and
// scores them; ApplyVarCal shares the allele classification. A data point
// owns its two vectors; copies copy them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

struct VCFLine;
class MultivariateGaussian;

// Storage of a shard's points: a block of 1 MiB or more is mapped with its
// pages in one call, in huge pages where the system grants them. A run
// keeps every point until its end, so each page of them is fresh, and
// touched one by one such pages cost a fault each, which in a virtual
// machine is many times the work of filling them (about half the
// collection's time on two million sites).
void* allocatePointBlock(size_t bytes);
void freePointBlock(void* block, size_t bytes);

template <class T>
struct PointAllocator {
    using value_type = T;
    PointAllocator() = default;
    template <class U>
    PointAllocator(const PointAllocator<U>&)
    {}
    T* allocate(size_t n) { return static_cast<T*>(allocatePointBlock(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { freePointBlock(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const PointAllocator<U>&) const
    {
        return true;
    }
    template <class U>
    bool operator!=(const PointAllocator<U>&) const
    {
        return false;
    }
};

// Allele-class bits of a line.
enum AlleleClassBits {
    kAlleleSnp = 1,
    kAlleleIndel = 2,
    kAlleleMnp = 4
};

// A point's annotation values: up to kInline of them inside the point, more
// on the heap. Collection makes millions of points, and a heap block each
// cost an allocation and, on fresh heap pages, a fault per page; inside the
// point they share the mapped pages of the shard's points. A vector of
// double in use (indexing, data, size, resize, push_back, assignment from a
// list or a vector, comparison with a vector).
class AnnotationValues {
public:
    using value_type = double;
    using size_type = size_t;
    using reference = double&;
    using const_reference = const double&;
    using iterator = double*;
    using const_iterator = const double*;
    static constexpr size_t kInline = 6;

    AnnotationValues() noexcept {}
    AnnotationValues(std::initializer_list<double> values) { assignRange(values.begin(), values.size()); }
    AnnotationValues(const AnnotationValues& o) { assignRange(o.data(), o.size()); }
    AnnotationValues(AnnotationValues&& o) noexcept { take(o); }
    AnnotationValues& operator=(const AnnotationValues& o)
    {
        if (this != &o)
            assignRange(o.data(), o.size());
        return *this;
    }
    AnnotationValues& operator=(AnnotationValues&& o) noexcept
    {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    AnnotationValues& operator=(std::initializer_list<double> values)
    {
        assignRange(values.begin(), values.size());
        return *this;
    }
    AnnotationValues& operator=(const std::vector<double>& values)
    {
        assignRange(values.data(), values.size());
        return *this;
    }
    ~AnnotationValues() { release(); }

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    size_t capacity() const { return heap ? room : kInline; }
    double* data() { return heap ? heap : local; }
    const double* data() const { return heap ? heap : local; }
    double& operator[](size_t k) { return data()[k]; }
    const double& operator[](size_t k) const { return data()[k]; }
    double* begin() { return data(); }
    double* end() { return data() + count; }
    const double* begin() const { return data(); }
    const double* end() const { return data() + count; }
    void clear() { count = 0; }
    void resize(size_t n, double value = 0.0)
    {
        reserve(n);
        for (size_t k = count; k < n; ++k)
            data()[k] = value;
        count = n;
    }
    void assign(size_t n, double value)
    {
        count = 0;
        resize(n, value);
    }
    void push_back(double value)
    {
        if (count == capacity())
            reserve(count * 2);
        data()[count++] = value;
    }
    void reserve(size_t n)
    {
        if (n <= capacity())
            return;
        double* grown = new double[n];
        std::copy(data(), data() + count, grown);
        delete[] heap;
        heap = grown;
        room = n;
    }

    friend bool operator==(const AnnotationValues& a, const AnnotationValues& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const AnnotationValues& a, const std::vector<double>& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const std::vector<double>& a, const AnnotationValues& b) { return b == a; }
    friend bool operator!=(const AnnotationValues& a, const AnnotationValues& b) { return !(a == b); }
    friend bool operator!=(const AnnotationValues& a, const std::vector<double>& b) { return !(a == b); }
    friend bool operator!=(const std::vector<double>& a, const AnnotationValues& b) { return !(b == a); }

private:
    void assignRange(const double* values, size_t n)
    {
        count = 0;
        reserve(n);
        std::copy(values, values + n, data());
        count = n;
    }
    void take(AnnotationValues& o)
    {
        heap = o.heap;
        room = o.room;
        count = o.count;
        if (!heap)
            std::copy(o.local, o.local + o.count, local);
        o.heap = nullptr;
        o.room = 0;
        o.count = 0;
    }
    void release()
    {
        delete[] heap;
        heap = nullptr;
        room = 0;
    }

    double* heap = nullptr;
    size_t room = 0;
    size_t count = 0;
    double local[kInline];
};

// What the models work on.
class Datum {
public:
    Datum() = default;
    // Declared, since the virtual destructor would otherwise leave the
    // data without moves and every vector growth would copy them.
    Datum(const Datum&) = default;
    Datum(Datum&&) noexcept = default;
    Datum& operator=(const Datum&) = default;
    Datum& operator=(Datum&&) noexcept = default;
    virtual ~Datum() {}
    // `n` annotation values (added ones 0.0) and `n` missing flags (added
    // ones true).
    virtual void resize(size_t n);

    // Phred prior of the site while its shard is collected, log10 odds
    // from the end of the shard on.
    double prior = 2.0;
    double lod = 0;
    // Nearest component while a model is initialised.
    MultivariateGaussian* assignedGaussian = nullptr;
    // Index of the worst annotation, -1 when none.
    int culprit = -1;
    // One value per annotation, in VarCal's annotation order; NaN missing.
    AnnotationValues annotations;
    // One missing flag per annotation; empty until the training run fills
    // it, and while empty a NaN value counts as missing.
    std::vector<bool> isNull;
};

class VariantDatum : public Datum {
public:
    bool known = false;
    bool truth = false;
    bool training = false;
    // Some resource record at the position says bad=true, or the training
    // run chose the site for the negative set.
    bool bad = false;
    bool transition = false;
    bool snp = false;
    bool outlier = false;
    bool aggregate = false;
    int consensusCount = 0;
    uint16_t alleleClass = 0;
    uint16_t alleleCount = 0;
    double qual = 0;
    uint32_t pos = 0;  // 0-based
    int refLength = 0;
    int contig = -1;  // index in the reference's contig list, -1 when absent
};

// A block of points.
using PointVector = std::vector<VariantDatum, PointAllocator<VariantDatum>>;

// The points of one shard, in blocks of one size that are reserved whole
// and never grow, so a point never moves once made (a growing vector
// copied every point of a shard about twice before its size was known).
class PointChunks {
public:
    // Empties the list; the next blocks hold `perChunk` points each.
    void reset(size_t perChunk)
    {
        chunks.clear();
        count = 0;
        chunkSize = perChunk ? perChunk : 1;
    }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    VariantDatum& operator[](size_t k) { return chunks[k / chunkSize][k % chunkSize]; }
    void push_back(VariantDatum&& d)
    {
        if (count == chunks.size() * chunkSize) {
            chunks.emplace_back();
            chunks.back().reserve(chunkSize);
        }
        chunks.back().push_back(std::move(d));
        ++count;
    }
    template <class F>
    void forEach(F&& f)
    {
        for (PointVector& c : chunks)
            for (VariantDatum& d : c)
                f(d);
    }
    // The blocks, handed over; the list is left empty.
    std::vector<PointVector> take()
    {
        std::vector<PointVector> out = std::move(chunks);
        chunks.clear();
        count = 0;
        return out;
    }

private:
    std::vector<PointVector> chunks;
    size_t count = 0;
    size_t chunkSize = 1;
};

// The allele-class bits of ALT against REF (SNP 1, INDEL 2, MNP 4; an
// entry equal to REF or empty adds nothing; symbolic alleles differ in
// length, so they are INDEL) and, in `count`, the number of ALT entries
// (empty ones count).
int classifyAlleles(const char* ref, const char* alt, int& count);

// Fills `datum` (its alleleClass and alleleCount already set) from `line`:
// place, SNP and transition flags, QUAL and one value per annotation name.
// False when a FILTER name of the line is neither empty, ".", "PASS" (any
// case) nor in `ignoredFilters`: the line is no data point.
bool fillVariantDatum(const VCFLine& line, VariantDatum& datum, const std::vector<std::string>& annotationNames,
                      int contigIndex, const std::set<std::string>& ignoredFilters);

// An INFO value as an annotation: NaN when empty, ".", or "nan" in any
// case; else the number at its start (the first of a list), 0 when it does
// not start with one.
double annotationValue(const char* value, int length);

#endif
