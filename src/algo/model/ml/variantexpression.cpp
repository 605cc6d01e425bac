/*
 * Compiles feature expressions into code for a small stack machine and runs it on VCF lines or
 * records. Construction has a fixed order: compileAll gives each distinct variable a slot,
 * bindToHeader checks the variables and files them by field name, and buildFieldTable hashes those
 * names for lookup. An evaluation sets the slots to NaN, fills those the input has data for, then
 * runs the expressions over them. Working memory is per thread and shared by the evaluators used
 * there, while the evaluator itself is not changed by evaluating.
 */
#include "algo/model/ml/variantexpression.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "base/plaindecimal.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/vcf/vcfrecord.h"

namespace {

// NaN passes through the arithmetic, so a feature built on a missing field is normally missing
// too; a division by zero is the exception (see run).
const double missingValue = std::numeric_limits<double>::quiet_NaN();

// Per-thread scratch of evaluations: the stack, the field values and the
// number lists, reused from record to record.
struct EvaluationScratch {
    double stack[evaluationStackSize];
    std::vector<double> values;
    std::vector<double> numbers;
    // The FORMAT keys of the last line this thread read, found in the
    // field table of formatOwner: lines of one file mostly share one
    // FORMAT text, so its keys are looked up once per change (or per
    // change of evaluator).
    std::vector<const BoostSpiritEvaluator::FieldRefs*> formatKeys;
    std::string formatText;
    // Serials start at 1, so a new thread's first line cannot match the cached keys.
    uint64_t formatOwner = 0;  // no evaluator's serial
    std::string element;

    // Room for the usual lines from the start, so that records after a
    // thread's first allocate nothing (a longer list grows it once).
    EvaluationScratch()
    {
        values.reserve(256);
        numbers.reserve(256);
        formatKeys.reserve(64);
        formatText.reserve(256);
        element.reserve(64);
    }
};

// The evaluation steps fetch this same object anew, so a step must not resize a member that its
// caller still points into: values stays untouched while numbers and element are reused.
EvaluationScratch& evaluationScratch()
{
    thread_local EvaluationScratch scratch;
    return scratch;
}

// Appends code for a tree and measures the deepest stack it needs.
class Compiler : public boost::static_visitor<bool> {
public:
    // Code, constants and variables belong to the evaluator and grow over its expressions; the
    // depth counters are per compiler, so each expression is measured from an empty stack.
    Compiler(std::vector<int32_t>& c, std::vector<double>& k, std::map<ast::variable, int32_t, VariableOrder>& v)
        : code(c), constants(k), variables(v)
    {}

    int maxDepth = 0;

    // An empty node has no value to push, so the whole expression is refused.
    bool operator()(const ast::nil&) { return false; }
    bool operator()(double x)
    {
        code.push_back(code_const);
        code.push_back(static_cast<int32_t>(constants.size()));
        constants.push_back(x);
        push();
        return true;
    }
    bool operator()(const ast::variable& v)
    {
        // emplace keeps the slot of a variable seen before, even in an earlier expression; a new
        // one takes the next number. For DP + AF + DP, DP is 0, AF is 1, and the third load reuses
        // 0.
        auto entry = variables.emplace(v, static_cast<int32_t>(variables.size())).first;
        code.push_back(code_load);
        code.push_back(entry->second);
        push();
        return true;
    }
    bool operator()(const ast::unary& u)
    {
        // The operand's code comes first, leaving its value on top for the negation. A plus sign
        // needs no code.
        if (!boost::apply_visitor(*this, u.operand))
            return false;
        if (u.op == ast::op_negative)
            code.push_back(code_neg);
        return u.op == ast::op_negative || u.op == ast::op_positive;
    }
    bool operator()(const ast::expression& e)
    {
        // Operands are emitted in postfix order and folded from left to right. The tree a - (b *
        // c) becomes load a, load b, load c, mul, sub; the depth goes 1, 2, 3, 2, 1, so maxDepth
        // is 3.
        if (!boost::apply_visitor(*this, e.first))
            return false;
        for (const ast::operation& o : e.rest) {
            if (!boost::apply_visitor(*this, o.operand))
                return false;
            // Indexed by the operator itself, so this order must follow the enumerators from
            // op_plus to op_percent.
            static const ExpressionOpcode binary[] = {code_add, code_sub, code_mul, code_div, code_percent};
            if (o.op < ast::op_plus || o.op > ast::op_percent)
                return false;
            code.push_back(binary[o.op]);
            // A binary operation takes two values and leaves one.
            --depth;
        }
        return true;
    }

private:
    void push()
    {
        if (++depth > maxDepth)
            maxDepth = depth;
    }

    std::vector<int32_t>& code;
    std::vector<double>& constants;
    std::map<ast::variable, int32_t, VariableOrder>& variables;
    int depth = 0;
};

// strtod of one list element [begin, end): a plain decimal is read by
// readPlainDecimal, anything else by strtod. The element ends at a delimiter
// no number can run into, so strtod reads it in place unless it begins with
// a blank, which strtod would skip past the element's end.
double readNumber(const char* begin, const char* end, std::string& copy)
{
    if (begin == end)
        return 0;
    double value;
    // Accepted only when the whole element was consumed; a number with something after it goes to
    // strtod.
    if (readPlainDecimal(begin, end, value) == end)
        return value;
    if (!std::isspace(static_cast<unsigned char>(*begin)))
        return std::strtod(begin, nullptr);
    // A TAB counts as blank for strtod: a lone blank before a TAB and "7" would read as 7 in
    // place, while the copy gives 0.
    copy.assign(begin, end);
    return std::strtod(copy.c_str(), nullptr);
}

uint64_t nextEvaluatorSerial()
{
    // Atomic because evaluators may be built on several threads. A serial is not reused, unlike an
    // address, so cached keys of a destroyed evaluator cannot be taken for those of a new one.
    static std::atomic<uint64_t> last{0};
    return ++last;
}

// FNV-1a of a key's bytes.
uint32_t keyHash(const char* key, size_t length)
{
    // fillFromLine repeats this calculation while it scans INFO keys; the two must stay identical
    // or lookups there miss.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ static_cast<unsigned char>(key[i])) * 16777619u;
    return hash;
}

// The numbers of a comma-separated value; an empty element reads as 0.
void parseNumberList(const char* text, size_t length, std::vector<double>& list, std::string& copy)
{
    // The list gets at least one element, even for an empty text. "5,,7" gives 5, 0, 7 and "5,"
    // gives 5, 0.
    list.clear();
    const char* end = text + length;
    for (const char* element = text;;) {
        double value;
        const char* stop = readPlainDecimal(element, end, value);
        // Anything but a plain decimal up to the comma: strtod's reading.
        if (!stop || (stop < end && *stop != ',')) {
            stop = static_cast<const char*>(std::memchr(element, ',', static_cast<size_t>(end - element)));
            stop = stop ? stop : end;
            value = readNumber(element, stop, copy);
        }
        list.push_back(value);
        if (stop == end)
            return;
        element = stop + 1;
    }
}

void assignRef(const BoostSpiritEvaluator::FieldRef& ref, const std::vector<double>& list, double* values)
{
    // A negative subscript means none was written, and the field then stands for the sum of its
    // elements: "10,20" gives 30.
    if (ref.subscript < 0) {
        double sum = 0;
        for (double x : list)
            sum += x;
        // A subscript past the list's end writes nothing, so the slot keeps what it had, normally
        // NaN.
        values[ref.slot] = sum;
    } else if (static_cast<size_t>(ref.subscript) < list.size()) {
        values[ref.slot] = list[static_cast<size_t>(ref.subscript)];
    }
}

void assignFromTexts(const BoostSpiritEvaluator::FieldRef& ref, const VCFValueList& texts, double* values)
{
    // No texts means a missing field: the slot stays NaN instead of becoming a sum of 0.
    if (texts.empty())
        return;
    if (ref.subscript < 0) {
        double sum = 0;
        for (const std::string& text : texts)
            sum += std::strtod(text.c_str(), nullptr);
        values[ref.slot] = sum;
    } else if (static_cast<size_t>(ref.subscript) < texts.size()) {
        values[ref.slot] = std::strtod(texts[static_cast<size_t>(ref.subscript)].c_str(), nullptr);
    }
}

[[noreturn]] void fail(const char* message, const std::string& what)
{
    throw std::runtime_error(message + what);
}

}  // namespace

// Sample, name and subscript all take part, so AD[0] and AD[1] get separate slots while repeated
// uses of one reference share theirs.
bool VariableOrder::operator()(const ast::variable& a, const ast::variable& b) const
{
    // boost::optional orders an absent value before every present one.
    if (a.sample != b.sample)
        return a.sample < b.sample;
    if (a.name != b.name)
        return a.name < b.name;
    return a.subscript < b.subscript;
}

VariantExpression::VariantExpression(const VCFHeader& header, const std::vector<std::string>& expressions)
    : evaluator(new BoostSpiritEvaluator(header, expressions))
{}

BoostSpiritEvaluator::BoostSpiritEvaluator(const VCFHeader& h, const std::vector<std::string>& expressions)
    : header(h), serial(nextEvaluatorSerial())
{
    compileAll(expressions);
    bindToHeader();
    buildFieldTable();
}

void BoostSpiritEvaluator::buildFieldTable()
{
    // A power of two lets a mask replace the modulo, and at most a quarter of the table is filled:
    // 5 fields need 20, so the size becomes 32. The free slots are also what ends an unsuccessful
    // probe.
    size_t size = 16;
    while (size < 4 * fieldIndex.size())
        size *= 2;
    fieldTable.assign(size, FieldSlot());
    for (const auto& field : fieldIndex) {
        size_t at = keyHash(field.first.data(), field.first.size()) & (size - 1);
        while (fieldTable[at].name)
            at = (at + 1) & (size - 1);
        // Slots point at the names and references inside fieldIndex, which must therefore not
        // change once the table is built.
        fieldTable[at] = FieldSlot{field.first.data(), field.first.size(), &field.second};
    }
}

// The hash must be keyHash of the same bytes. Probing walks on from the home slot as the insertion
// did, so the first free slot proves the key absent; a null result means no expression uses the
// field.
const BoostSpiritEvaluator::FieldRefs* BoostSpiritEvaluator::findField(const char* key, size_t length,
                                                                       uint32_t hash) const
{
    const size_t mask = fieldTable.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const FieldSlot& slot = fieldTable[at];
        if (!slot.name)
            return nullptr;
        if (slot.length == length && std::memcmp(slot.name, key, length) == 0)
            return slot.refs;
    }
}

void BoostSpiritEvaluator::compileAll(const std::vector<std::string>& expressions)
{
    for (const std::string& text : expressions) {
        // Too deep for the parser: refused like an expression too deep for
        // the evaluation stack.
        if (expressionNesting(text) > maxExpressionNesting)
            fail("Failed to compile expression ", text);
        ast::expression tree;
        if (!parseExpression(text, tree))
            fail("Failed to parse expression ", text);
        // An offset, not a pointer: code may move as later expressions are appended.
        int32_t entry = static_cast<int32_t>(code.size());
        Compiler compiler(code, constants, variables);
        // run has no bounds check on its stack, so an expression that needs more than
        // evaluationStackSize entries must be stopped here.
        if (!compiler(tree) || compiler.maxDepth > evaluationStackSize)
            fail("Failed to compile expression ", text);
        code.push_back(code_return);
        entries.push_back(entry);
    }
}

// Visits each distinct variable once, so a bad reference fails at construction rather than on some
// later record.
void BoostSpiritEvaluator::bindToHeader()
{
    for (const auto& entry : variables) {
        const ast::variable& v = entry.first;
        const char *number, *type, *description;
        if (v.sample) {
            if (!header.getFormat(v.name.c_str(), number, type, description))
                fail("Unknown genotype field ", v.name);
            // fillFromRecord indexes header.samples with this number unchecked and relies on the
            // test here.
            if (*v.sample >= header.samples.size())
                fail("Invalid sample index ", std::to_string(*v.sample));
        } else {
            // QUAL is a column of its own and needs no INFO declaration, so it is taken before the
            // header lookup; an INFO field of that name cannot be reached.
            if (v.name == "QUAL") {
                qualSlots.push_back(entry.second);
                continue;
            }
            if (!header.getInfo(v.name.c_str(), number, type, description))
                fail("Unknown info field ", v.name);
        }
        if (!type || (std::strcmp(type, "Integer") != 0 && std::strcmp(type, "Float") != 0))
            fail("Non-numeric field ", v.name);
        // A declared count bounds the subscript: Number=3 admits 0 to 2. Counts that are not
        // digits, such as "A" or ".", vary by record, so there a subscript is checked against the
        // actual list during evaluation.
        if (v.subscript && number) {
            if (std::strcmp(number, "1") == 0)
                fail("Subscript for scalar field ", v.name);
            if (std::isdigit(static_cast<unsigned char>(number[0])) &&
                *v.subscript >= std::strtoull(number, nullptr, 10))
                fail("Subscript out of bound for array field ", v.name);
        }
        // -1 marks an absent sample or subscript, as the assign functions expect.
        FieldRef ref{v.sample ? static_cast<int64_t>(*v.sample) : -1,
                     v.subscript ? static_cast<int64_t>(*v.subscript) : -1, entry.second};
        // INFO and FORMAT may both declare a name such as DP, so one entry keeps a list for each.
        FieldRefs& refs = fieldIndex[v.name];
        if (v.sample) {
            refs.format.push_back(ref);
            // One past the highest sample used: references to samples 0 and 2 give 3, and the
            // columns after that need no scan.
            samplesReferenced = std::max(samplesReferenced, static_cast<size_t>(*v.sample) + 1);
        } else {
            refs.info.push_back(ref);
        }
    }
}

// Replaces the contents of out with one value per expression, in their given order. Missing data
// shows as NaN in the values, not in the return, which is true in both overloads.
bool BoostSpiritEvaluator::evaluate(const VCFLine& line, std::vector<double>& out) const
{
    EvaluationScratch& scratch = evaluationScratch();
    scratch.values.assign(variables.size(), missingValue);
    fillFromLine(line, scratch.values.data());
    runAll(scratch.values.data(), out);
    return true;
}

bool BoostSpiritEvaluator::evaluate(const VCFRecord& record, std::vector<double>& out) const
{
    EvaluationScratch& scratch = evaluationScratch();
    // The slots must be wiped first: the vector still holds the previous record's values, and the
    // fill step skips fields this record lacks.
    scratch.values.assign(variables.size(), missingValue);
    fillFromRecord(record, scratch.values.data());
    runAll(scratch.values.data(), out);
    return true;
}

void BoostSpiritEvaluator::runAll(const double* values, std::vector<double>& out) const
{
    double* stack = evaluationScratch().stack;
    out.clear();
    for (int32_t entry : entries) {
        // A lone field reference (most features) is its value.
        const int32_t* pc = code.data() + entry;
        // Looking at pc[2] is in bounds because a load has an operand and a return follows at the
        // latest after it.
        out.push_back(pc[0] == code_load && pc[2] == code_return ? values[pc[1]] : run(entry, values, stack));
    }
}

double BoostSpiritEvaluator::run(int32_t entry, const double* values, double* stack) const
{
    // The compiler measured every expression's depth, so the stack of
    // evaluationStackSize values always suffices.
    const int32_t* pc = code.data() + entry;
    double* top = stack;  // the next free entry
    for (;;) {
        switch (*pc++) {
        case code_neg:
            top[-1] = -top[-1];
            break;
        case code_add:
            --top;
            // After the decrement top[-1] is the left operand and top[0] the right one, the order
            // that matters for subtraction, division and remainder: for 7 - 2 they are 7 and 2,
            // and 5 replaces the 7.
            top[-1] = top[-1] + top[0];
            break;
        case code_sub:
            --top;
            top[-1] = top[-1] - top[0];
            break;
        case code_mul:
            --top;
            top[-1] = top[-1] * top[0];
            break;
        case code_div:
            --top;
            // A zero divisor gives 0.5 whatever the numerator, even NaN. A NaN divisor does not
            // equal zero, so there the result stays NaN.
            top[-1] = top[0] == 0 ? 0.5 : top[-1] / top[0];
            break;
        case code_percent:
            --top;
            // fmod keeps the sign of the left operand, so -7 % 3 is -1; a zero divisor gives NaN.
            top[-1] = std::fmod(top[-1], top[0]);
            break;
        case code_const:
            *top++ = constants[static_cast<size_t>(*pc++)];
            break;
        case code_load:
            *top++ = values[*pc++];
            break;
        case code_return:
            // Each expression leaves exactly one value, which lies just below top.
            return top[-1];
        default:
            break;
        }
    }
}

void BoostSpiritEvaluator::fillFromLine(const VCFLine& line, double* values) const
{
    EvaluationScratch& scratch = evaluationScratch();
    // The column is parsed once, and only when an expression uses it.
    if (!qualSlots.empty()) {
        const char* qual = line.getQual();
        double x = readNumber(qual, qual + std::strlen(qual), scratch.element);
        for (int32_t slot : qualSlots)
            values[slot] = x;
    }
    // INFO items split at ";" up to the column's end; the key ends at the
    // first "=". Entries without a value (flags, "KEY=") are passed over; a
    // key given twice takes its later entry.
    for (const char* p = line.getInfo();;) {
        const char* key = p;
        // Hashed while the key's end is sought, which saves a second pass; start value and step
        // are those of keyHash.
        uint32_t hash = 2166136261u;
        while (*p && *p != '=' && *p != ';' && *p != '\t') {
            hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
            ++p;
        }
        const char* keyEnd = p;
        if (*p == '=') {
            // The value runs to ";" or the TAB, so a further "=" stays part of it.
            const char* value = ++p;
            while (*p && *p != ';' && *p != '\t')
                ++p;
            // An empty value skips the lookup, so "DP=8;DP=" keeps 8. Similarly, a shorter later
            // list leaves subscripts beyond its end as the earlier one set them.
            const FieldRefs* refs = p > value ? findField(key, static_cast<size_t>(keyEnd - key), hash) : nullptr;
            if (refs && !refs->info.empty()) {
                parseNumberList(value, static_cast<size_t>(p - value), scratch.numbers, scratch.element);
                for (const FieldRef& ref : refs->info)
                    assignRef(ref, scratch.numbers, values);
            }
        }
        // Anything but ";" here is the TAB or the end of the text, hence the end of INFO.
        if (*p != ';')
            break;
        ++p;
    }
    if (samplesReferenced > 0)
        fillFormatFromLine(line, values);
}

void BoostSpiritEvaluator::fillFormatFromLine(const VCFLine& line, double* values) const
{
    EvaluationScratch& scratch = evaluationScratch();
    const char* format = line.getFormat();
    // FORMAT is measured with strlen and so has to end in a NUL, whereas the INFO scan also stops
    // at a TAB.
    size_t formatLength = std::strlen(format);
    const char* column = line.getSamples();
    // Without a TAB after FORMAT the line has no sample column at all.
    if (column <= format + formatLength)
        return;
    std::vector<const FieldRefs*>& keys = scratch.formatKeys;
    // Equal text is not enough: the cached pointers lead into one evaluator's fields, so the
    // serial must match too.
    if (scratch.formatOwner != serial || scratch.formatText.size() != formatLength ||
        std::memcmp(scratch.formatText.data(), format, formatLength) != 0) {
        scratch.formatOwner = serial;
        scratch.formatText.assign(format, formatLength);
        keys.clear();
        for (const char* key = format;;) {
            const char* colon = std::strchr(key, ':');
            size_t length = colon ? static_cast<size_t>(colon - key) : std::strlen(key);
            const FieldRefs* refs = findField(key, length, keyHash(key, length));
            // Unused keys are kept as null so that positions still match the values: with FORMAT
            // GT:AD:DP and only AD in use, the list is null, AD, null.
            keys.push_back(refs && !refs->format.empty() ? refs : nullptr);
            if (!colon)
                break;
            key = colon + 1;
        }
    }
    // Column k is header sample k; values past the last key, and columns
    // past the last sample referenced, are not read.
    const char* p = column;
    for (int64_t sample = 0; sample < static_cast<int64_t>(samplesReferenced); ++sample) {
        for (size_t j = 0;; ++j) {
            const char* end = p;
            while (*end && *end != ':' && *end != '\t')
                ++end;
            if (j < keys.size() && keys[j]) {
                bool read = false;
                for (const FieldRef& ref : keys[j]->format) {
                    if (ref.sample != sample)
                        continue;
                    // Parsed when the first reference to this sample turns up, then shared, so
                    // AD[0] and AD[1] cost one parse. An empty value here reads as 0, unlike an
                    // empty INFO value, which leaves its slots missing.
                    if (!read)
                        parseNumberList(p, static_cast<size_t>(end - p), scratch.numbers, scratch.element);
                    read = true;
                    assignRef(ref, scratch.numbers, values);
                }
            }
            // Moves on even when the value was not wanted, so that j keeps counting the column's
            // values.
            p = end;
            if (*p != ':')
                break;
            ++p;
        }
        // The line has no further columns; slots of the remaining samples stay NaN.
        if (*p != '\t')
            return;
        ++p;
    }
}

// Works from the referenced fields towards the record, so fields that no expression uses are not
// looked up.
void BoostSpiritEvaluator::fillFromRecord(const VCFRecord& record, double* values) const
{
    for (int32_t slot : qualSlots)
        values[slot] = record.qual;
    for (const auto& field : fieldIndex) {
        const char* name = field.first.c_str();
        if (!field.second.info.empty()) {
            // The values come already split into texts, so elements are converted singly by strtod
            // instead of going through parseNumberList.
            const VCFValueList& texts = record.getInfo(name);
            for (const FieldRef& ref : field.second.info)
                assignFromTexts(ref, texts, values);
        }
        for (const FieldRef& ref : field.second.format) {
            // The record is asked by sample name, so the index from the expression is turned back
            // into the header's name.
            const char* sample = header.samples[static_cast<size_t>(ref.sample)].c_str();
            assignFromTexts(ref, record.getFormat(sample, name), values);
        }
    }
}
