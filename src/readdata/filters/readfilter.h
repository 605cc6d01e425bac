#ifndef READDATA_READFILTER_H
#define READDATA_READFILTER_H

// Read filters look at each read as the read window loads it: they let it
// pass (possibly changed in place), replace it or drop it. Filters named on
// the command line are made by name through the registry below. One filter
// object serves every worker thread at once, so apply() and
// needsIndelQuals() must not change shared state.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class Read;
struct InputReadGroup;

class ReadFilter {
public:
    explicit ReadFilter(const std::string& name) : name(name) {}
    virtual ~ReadFilter() {}

    // The same read to let it pass, another read to replace it (the caller
    // deletes the old one), or null to drop it.
    virtual Read* apply(Read* read) = 0;
    // Takes the parameter text (null: no parameters); false when an option is
    // not recognised or its value is invalid, after printing why.
    virtual bool parse(const char* params)
    {
        (void)params;
        return true;
    }
    // True when reads of `readGroup` must carry BI/BD tags when they are made.
    virtual bool needsIndelQuals(const InputReadGroup* readGroup)
    {
        (void)readGroup;
        return false;
    }
    // Prints the filter's parameter usage to standard error.
    virtual void printUsage() {}

    std::string name;
};

// One parameter of a filter's --read_filter text: its key, the value shown
// in the usage ("INT", "true/false") and what takes the value (false after
// printing why it is refused).
struct ReadFilterOption {
    const char* key;
    const char* usage;
    std::function<bool(const char* value)> take;
};

// Parses "key=value,..." against a filter's table; an unknown key is
// printed as "NAME: Unknown option KEY". False when any value or key is
// refused (all are looked at, so every problem is printed).
bool parseReadFilterOptions(const std::string& name, const char* text, const std::vector<ReadFilterOption>& table);
// Prints the usage made from the table: "--read_filter NAME,key=usage,...".
void printReadFilterUsage(const std::string& name, const std::vector<ReadFilterOption>& table);

// A whole-number parameter of filter `filter`: "abc", "1.5" or "30x" is
// refused ("FILTER: Invalid KEY VALUE" on standard error, false), never
// read as 0, 1 or 30.
bool takeWholeNumber(const std::string& filter, const char* key, const char* value, long min, long max, int32_t& out);

// Builders have static storage and are never deleted.
class ReadFilterBuilder {
public:
    explicit ReadFilterBuilder(const char* name) : name(name) {}
    // Null when the parameters are rejected.
    virtual ReadFilter* create(const char* params) = 0;
    // Names beginning with '_' are hidden from --list_read_filter.
    virtual bool isListed() { return name.empty() || name[0] != '_'; }

    std::string name;

protected:
    ~ReadFilterBuilder() = default;
};

template <class X>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
public:
    explicit TemplateReadFilterBuilder(const char* name) : ReadFilterBuilder(name) {}
    ReadFilter* create(const char* params) override
    {
        X* filter = new X(name);
        if (!filter->parse(params)) {
            delete filter;
            return nullptr;
        }
        return filter;
    }
};

// Drops reads whose mapping quality is below min_map_qual.
class MapQualFilter : public ReadFilter {
public:
    explicit MapQualFilter(const std::string& name) : ReadFilter(name) {}
    Read* apply(Read* read) override;
    bool parse(const char* params) override;
    void printUsage() override;

    int32_t min_map_qual = 10;

private:
    std::vector<ReadFilterOption> options();
};

// Drops reads whose aligned part, between the soft clips of both ends, is
// shorter than min_align_len, when clipped at both ends (or, without
// count_both_ends, at either end).
class OverclippingFilter : public ReadFilter {
public:
    explicit OverclippingFilter(const std::string& name) : ReadFilter(name) {}
    Read* apply(Read* read) override;
    bool parse(const char* params) override;
    void printUsage() override;

    int32_t min_align_len = 30;
    bool count_both_ends = true;

private:
    std::vector<ReadFilterOption> options();
};

// Name (byte order) to builder; filled by static initialisers.
std::map<std::string, ReadFilterBuilder*>& readFilterRegistry();
// Stores `builder` under `name`, replacing an earlier one of that name.
void registerReadFilter(const char* name, ReadFilterBuilder* builder);

#endif
