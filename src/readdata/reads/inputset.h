#ifndef READDATA_INPUTSET_H
#define READDATA_INPUTSET_H

// The merged view of all input alignment files: one contig numbering over
// the union of their contigs, per-input translation tables, every read group
// of every input and the header lines the output header copies. The merge
// examines every input completely, prints every problem it finds and then
// fails once.

#include <map>
#include <string>
#include <vector>

#include "base/types.h"
#include "readdata/reference/interval.h"

class BAMHandle;
struct BamRecord;
struct OutputHeaderSource;
class InputSet;

struct InputReadGroup {
    const char* ID = nullptr;  // key text of the input's readGroupIndex entry
    std::map<std::string, std::string> tags;
    const char* SM = nullptr;  // key text in sampleIndex; null without SM
    const char* PL = nullptr;  // the values in `tags`, null when absent
    const char* CN = nullptr;
    const char* LB = nullptr;
    const char* PU = nullptr;
    int32 index = 0;
    int32 sampleIndex = -1;
    InputSet* owner = nullptr;
};

struct InputSqLine {
    std::string line;
    std::map<std::string, std::string> tags;
};

class InputSet {
public:
    InputSet() = default;
    // Copies own their texts: every pointer is re-aimed at the copy's maps.
    InputSet(const InputSet& other);
    InputSet& operator=(const InputSet& other);

    // Merged index of `name`; -1 for null or an unknown name.
    int getContigIndex(const char* name) const;
    // Fills what the output header builder reads.
    void fillOutputHeaderSource(OutputHeaderSource& out) const;

    std::vector<BAMHandle*> handles;  // not owned
    std::vector<std::vector<int32>> contigToInput;
    std::vector<std::vector<const char*>> inputContigNames;
    std::map<std::string, int32> contigIndex;
    std::vector<Contig> contigs;
    std::map<std::string, std::string> sqM5;
    std::map<std::string, InputSqLine> sqLines;
    std::vector<std::map<std::string, int32>> readGroupIndex;
    std::vector<InputReadGroup> readGroups;
    std::vector<std::string> rgLines;
    std::vector<std::string> pgLines;
    std::vector<std::string> coLines;
    std::vector<std::string> otherLines;
    std::map<std::string, int32> sampleIndex;
    std::vector<const char*> samples;

    // Points every name, ID, sample and tag pointer at this set's own maps.
    void relink();
};

// Merges the headers of `inputs` (reading them when not yet read); throws
// std::runtime_error "Invalid input BAM files: " and every problem found in
// any header, "; " between them.
InputSet mergeInputHeaders(const std::vector<BAMHandle*>& inputs);
// The same, into `set` (which must be empty).
void mergeInputHeaders(InputSet& set, const std::vector<BAMHandle*>& inputs);

// 0 when the merged contigs agree with the reference (they are then in
// reference order); -1 after printing the problems (a contig missing from
// the reference or of another size is one message naming the first, the
// files and how many more; inputs whose contig order differs are one
// message each).
int checkContigsAgainstReference(InputSet& set, const std::vector<Contig>& reference, const std::string& referencePath);

// Reads carry merged contig numbers; their names come from the set that
// owns the read group (null without one, or for a number it lacks).
const char* inputSetContigName(const InputReadGroup* readGroup, int32 tid);

// The read group of `record` from input `input`; throws std::runtime_error
// when it has none or one its input's header lacks.
InputReadGroup* lookupReadGroup(const InputSet& set, const BamRecord& record, int input);

#endif
