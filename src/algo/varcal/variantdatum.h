#ifndef ALGO_VARCAL_VARIANTDATUM_H
#define ALGO_VARCAL_VARIANTDATUM_H

// One variant site as the recalibration's training and scoring data, and
// the rules that make one from a VCF line. VarCal's engines fill data
// points shard by shard (fillVariantDatum), the training run prepares and
// scores them; ApplyVarCal shares the allele classification. A data point
// owns its values and flags; copies copy them.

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

// Storage of a shard's points: a block of 64 KiB or more is cut from a
// chunk of huge pages that the threads share, mapped in at once. A run
// keeps every point until its end, so each page of them is fresh, and in a
// virtual machine the first touch of a fresh small page costs many times
// the work of filling it (about half the collection's time on two million
// sites), even when the page was mapped in beforehand. Blocks may be freed
// on any thread.
void* allocatePointBlock(size_t bytes);
void freePointBlock(void* block, size_t bytes);
// Maps in a chunk for the next blocks when there is none, no spare and none
// being mapped: run ahead of the first shards, it spares the threads the
// wait for the first chunk, which they all want at once.
void preparePointChunk();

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
// on the heap (the pointer then takes the room of the inline values).
// Collection makes millions of points, and a heap block each cost an
// allocation and, on fresh heap pages, a fault per page; inside the point
// they share the mapped pages of the shard's points. A vector of double in
// use (indexing, data, size, resize, push_back, assignment from a list or a
// vector, comparison with a vector).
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
    size_t capacity() const { return room ? room : kInline; }
    double* data() { return room ? heap : local; }
    const double* data() const { return room ? heap : local; }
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
        release();
        heap = grown;
        room = static_cast<uint32_t>(n);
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
        room = o.room;
        count = o.count;
        if (room)
            heap = o.heap;
        else
            std::copy(o.local, o.local + o.count, local);
        o.room = 0;
        o.count = 0;
    }
    void release()
    {
        if (room)
            delete[] heap;
        room = 0;
    }

    union {
        double local[kInline];
        double* heap;
    };
    uint32_t count = 0;
    uint32_t room = 0;  // heap capacity; 0 while the values are inline
};

// A point's missing-value flags, one bit each: up to 64 inside the point,
// more on the heap. A vector<bool> took 40 bytes of every point and a heap
// block; this is a vector of bool in use (indexing and assigning through
// it, size, resize, assign, iteration, comparison with a vector<bool>).
class MissingFlags {
public:
    class reference {
    public:
        reference(MissingFlags& f, size_t k) : flags(f), index(k) {}
        operator bool() const { return flags.get(index); }
        reference& operator=(bool value)
        {
            flags.set(index, value);
            return *this;
        }
        reference& operator=(const reference& o) { return *this = static_cast<bool>(o); }

    private:
        MissingFlags& flags;
        size_t index;
    };
    class const_iterator {
    public:
        const_iterator(const MissingFlags* f, size_t k) : flags(f), index(k) {}
        bool operator*() const { return flags->get(index); }
        const_iterator& operator++()
        {
            ++index;
            return *this;
        }
        bool operator!=(const const_iterator& o) const { return index != o.index; }
        bool operator==(const const_iterator& o) const { return index == o.index; }

    private:
        const MissingFlags* flags;
        size_t index;
    };

    MissingFlags() noexcept {}
    MissingFlags(std::initializer_list<bool> values) { *this = values; }
    MissingFlags(const MissingFlags& o) { copyFrom(o); }
    MissingFlags(MissingFlags&& o) noexcept { take(o); }
    MissingFlags& operator=(const MissingFlags& o)
    {
        if (this != &o)
            copyFrom(o);
        return *this;
    }
    MissingFlags& operator=(MissingFlags&& o) noexcept
    {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    MissingFlags& operator=(std::initializer_list<bool> values)
    {
        assign(values.size(), false);
        size_t k = 0;
        for (bool v : values)
            set(k++, v);
        return *this;
    }
    ~MissingFlags() { release(); }

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    bool operator[](size_t k) const { return get(k); }
    reference operator[](size_t k) { return reference(*this, k); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count); }
    // Whether any flag is set; how many are.
    bool any() const
    {
        for (size_t w = 0; w < wordCount(count); ++w)
            if (words()[w])
                return true;
        return false;
    }
    size_t setCount() const
    {
        size_t n = 0;
        for (size_t w = 0; w < wordCount(count); ++w)
            n += static_cast<size_t>(__builtin_popcountll(words()[w]));
        return n;
    }
    void resize(size_t n, bool value = false)
    {
        reserve(n);
        for (size_t k = count; k < n; ++k)
            set(k, value);
        // Bits past the size stay clear, so whole words can be tested.
        for (size_t k = n; k < wordCount(count) * 64; ++k)
            set(k, false);
        count = static_cast<uint32_t>(n);
    }
    void assign(size_t n, bool value)
    {
        resize(0);
        resize(n, value);
    }
    // n <= 64 flags from one word (bit k: flag k), as assign(n, false) and
    // then each flag set would leave them, without a call per flag.
    void assignWord(size_t n, uint64_t word)
    {
        uint64_t* w = words();
        for (size_t k = 1; k < wordCount(count); ++k)
            w[k] = 0;
        w[0] = n >= 64 ? word : word & ((uint64_t(1) << n) - 1);
        count = static_cast<uint32_t>(n);
    }

    friend bool operator==(const MissingFlags& a, const MissingFlags& b)
    {
        if (a.size() != b.size())
            return false;
        for (size_t k = 0; k < a.size(); ++k)
            if (a[k] != b[k])
                return false;
        return true;
    }
    friend bool operator==(const MissingFlags& a, const std::vector<bool>& b)
    {
        if (a.size() != b.size())
            return false;
        for (size_t k = 0; k < a.size(); ++k)
            if (a[k] != b[k])
                return false;
        return true;
    }
    friend bool operator!=(const MissingFlags& a, const MissingFlags& b) { return !(a == b); }
    friend bool operator!=(const MissingFlags& a, const std::vector<bool>& b) { return !(a == b); }

private:
    static size_t wordCount(size_t n) { return (n + 63) / 64; }
    const uint64_t* words() const { return room ? heap : &bits; }
    uint64_t* words() { return room ? heap : &bits; }
    bool get(size_t k) const { return (words()[k / 64] >> (k % 64)) & 1; }
    void set(size_t k, bool value)
    {
        uint64_t& w = words()[k / 64];
        const uint64_t bit = uint64_t(1) << (k % 64);
        w = value ? (w | bit) : (w & ~bit);
    }
    void reserve(size_t n)
    {
        const size_t need = wordCount(n);
        if (need <= (room ? room : 1))
            return;
        uint64_t* grown = new uint64_t[need]();
        std::copy(words(), words() + wordCount(count), grown);
        release();
        heap = grown;
        room = static_cast<uint32_t>(need);
    }
    void copyFrom(const MissingFlags& o)
    {
        resize(0);
        reserve(o.count);
        std::copy(o.words(), o.words() + wordCount(o.count), words());
        count = o.count;
    }
    void take(MissingFlags& o)
    {
        room = o.room;
        count = o.count;
        if (room)
            heap = o.heap;
        else
            bits = o.bits;
        o.room = 0;
        o.count = 0;
        o.bits = 0;
    }
    void release()
    {
        if (room)
            delete[] heap;
        room = 0;
        bits = 0;
    }

    union {
        uint64_t bits = 0;
        uint64_t* heap;
    };
    uint32_t count = 0;
    uint32_t room = 0;  // heap words; 0 while the flags are inline
};

// What the models work on. No virtual functions: a vtable pointer in each
// of millions of points is memory written for nothing.
class Datum {
public:
    // `n` annotation values (added ones 0.0) and `n` missing flags (added
    // ones true).
    void resize(size_t n);

    // Phred prior of the site while its shard is collected, log10 odds
    // from the end of the shard on.
    double prior = 2.0;
    double lod = 0;
    // Nearest component while a model is initialised.
    MultivariateGaussian* assignedGaussian = nullptr;
    // One value per annotation, in VarCal's annotation order; NaN missing.
    AnnotationValues annotations;
    // One missing flag per annotation; empty until the training run fills
    // it, and while empty a NaN value counts as missing.
    MissingFlags isNull;
    // Index of the worst annotation, -1 when none.
    int culprit = -1;
};

// A site's point. The fields are ordered so that none pads (the first one
// fills the room after Datum's last).
class VariantDatum : public Datum {
public:
    int consensusCount = 0;
    double qual = 0;
    uint32_t pos = 0;  // 0-based
    int refLength = 0;
    int contig = -1;  // index in the reference's contig list, -1 when absent
    uint16_t alleleClass = 0;
    uint16_t alleleCount = 0;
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
};

// A block of points.
using PointVector = std::vector<VariantDatum, PointAllocator<VariantDatum>>;

// Bytes of a chunk of huge pages that point blocks are cut from, and of the
// room at its start for its header.
constexpr size_t kPointChunkBytes = size_t(2) << 20;
constexpr size_t kPointChunkHeader = 64;
// Points of the blocks a shard lists its points in: 31 such blocks (each
// at least 64 KiB, a multiple of 64 bytes) fill a chunk but for its header.
constexpr size_t kPointsPerBlock = ((kPointChunkBytes - kPointChunkHeader) / 31 & ~size_t(63)) / sizeof(VariantDatum);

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

// The annotation names as INFO keys are looked up among them: by a key's
// first byte, last byte and length, the names it may be (a bit each, in
// the names' order), so a key that is none of them costs three table reads
// instead of a compare with every name (and sibling keys such as SAF, SAP,
// SAR are told apart without one). Past 64 names every key is compared
// with every name.
class AnnotationKeys {
public:
    explicit AnnotationKeys(const std::vector<std::string>& names);
    const std::vector<std::string>& names() const { return list; }
    // Bit k set: name k may be the key of `length` bytes at `key`.
    uint64_t candidates(const char* key, size_t length) const
    {
        if (length == 0)
            return empty;
        return byFirst[static_cast<unsigned char>(key[0])] & byLast[static_cast<unsigned char>(key[length - 1])] &
               byLength[length < kLengths ? length : kLengths - 1];
    }
    bool masked() const { return list.size() <= 64; }

private:
    static constexpr size_t kLengths = 32;
    std::vector<std::string> list;
    uint64_t byFirst[256] = {};
    uint64_t byLast[256] = {};
    // The last entry stands for every length from kLengths - 1 on.
    uint64_t byLength[kLengths] = {};
    uint64_t empty = 0;
};

// FILTER names that make a line a data point: each empty, ".", "PASS" (any
// case) or in `ignored`.
bool filtersPass(const char* filter, const std::set<std::string>& ignored);

// An annotation value the line holds that is no finite number: the index
// of its name and its text, a view of the line.
struct BadAnnotation {
    int index = -1;  // -1: none
    const char* text = nullptr;
    int length = 0;
};

// Fills `datum` (its alleleClass and alleleCount already set) from `line`:
// place, SNP and transition flags, QUAL and one value per annotation name.
// False when a FILTER name of the line is neither empty, ".", "PASS" (any
// case) nor in `ignoredFilters`: the line is no data point. A value that is
// no finite number is left missing and the first such one is named in
// `bad`, which the caller checks (the site cannot be scored as it is).
bool fillVariantDatum(const VCFLine& line, VariantDatum& datum, const AnnotationKeys& annotations, int contigIndex,
                      const std::set<std::string>& ignoredFilters, BadAnnotation& bad);
// The same with the keys made for this call; a value that is no finite
// number throws std::invalid_argument "annotation NAME value TEXT is not a
// finite number".
bool fillVariantDatum(const VCFLine& line, VariantDatum& datum, const std::vector<std::string>& annotationNames,
                      int contigIndex, const std::set<std::string>& ignoredFilters);

// An INFO value as an annotation, into `value`: NaN (missing) when empty,
// ".", or "nan" in any case; else the number the whole text is, or the
// first item of a list ("1.5,2" gives 1.5). False when that text is no
// finite decimal number ("abc", "12x", "inf", "1e400", " 5"): it was read
// as the number at its start, or 0, without a word.
bool annotationValue(const char* text, int length, double& value);

#endif
