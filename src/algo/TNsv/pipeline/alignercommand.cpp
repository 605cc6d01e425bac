#include "algo/TNsv/pipeline/alignercommand.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "base/env.h"

namespace tnsv {

namespace {

// One word or operator of the command, as sh cuts it.
struct ShellToken {
    enum Kind {
        word,
        separator,
        redirection
    } kind = word;
    std::string raw;         // the text as written, quotes included
    std::string value;       // the word sh would see, quotes removed
    bool expands = false;    // holds "$" or "`" outside single quotes that cannot be known here
    bool reference = false;  // the word is the reference alone: "$1", "${1}" ("$0" in a -c string)
};

// What a positional parameter holds where a command is read. The aligner's
// script is run as `sh -c SCRIPT sh REFERENCE`, so there "$0" is "sh" and
// "$1" the reference; a shell's -c string gets the words after it, "$0"
// first. Past the end a parameter is unset: empty.
struct Param {
    enum Kind {
        known,
        reference,
        unknown
    } kind = unknown;
    std::string value;  // known; for the reference, its path where it is given
};
using Params = std::vector<Param>;

// The bytes that expansions ("$0", "$@", "$PWD" ...) and -c strings may add
// to the command as read. Past them an expansion or a -c string is taken as
// unknown: a -c string whose "$0" is itself, expanded several times over,
// would otherwise grow without end.
const size_t kMaxReadBytes = size_t(1) << 20;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool endsWord(char c)
{
    return isBlank(c) || c == '\n' || std::strchr(";&|()<>", c) != nullptr;
}

// The operator at `at` (one of ";&|()<>" or a newline): its length, and
// whether it redirects.
size_t operatorLength(const std::string& s, size_t at, bool& redirects)
{
    const char c = s[at];
    const char next = at + 1 < s.size() ? s[at + 1] : '\0';
    redirects = c == '<' || c == '>';
    if (redirects) {
        if (c == '<' && next == '<')
            return at + 2 < s.size() && s[at + 2] == '-' ? 3 : 2;
        return next == '>' || next == '&' || next == '|' || (c == '<' && next == '>') ? 2 : 1;
    }
    return (c == '&' || c == '|' || c == ';') && next == c ? 2 : 1;
}

// "$PWD", "${PWD}", "$HOME" and "${HOME}" at `at` (on the "$"): the
// length of the text and its value; 0 for any other expansion.
size_t knownExpansion(const std::string& s, size_t at, std::string& value)
{
    static const char* const kNames[] = {"PWD", "HOME"};
    for (const char* name : kNames) {
        const size_t n = std::strlen(name);
        size_t length = 0;
        if (s.compare(at + 1, n, name) == 0 &&
            (at + 1 + n >= s.size() ||
             !(std::isalnum(static_cast<unsigned char>(s[at + 1 + n])) || s[at + 1 + n] == '_')))
            length = 1 + n;
        else if (s.compare(at + 1, n + 2, std::string("{") + name + "}") == 0)
            length = 3 + n;
        if (length == 0)
            continue;
        if (name[0] == 'P') {
            char cwd[4096];
            if (!getcwd(cwd, sizeof cwd))
                return 0;
            value = cwd;
        } else {
            const char* home = envText(kEnvHome);
            if (!home)
                return 0;
            value = home;
        }
        return length;
    }
    return 0;
}

// A positional parameter at `at` (on the "$"): "$N" (one digit, as sh
// reads "$10") or "${N}"; the length of its text and its number, 0 for
// any other text.
size_t positionalExpansion(const std::string& s, size_t at, size_t& number)
{
    const auto digit = [&s](size_t i) { return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); };
    if (s[at] != '$')
        return 0;
    if (digit(at + 1)) {
        number = size_t(s[at + 1] - '0');
        return 2;
    }
    if (at + 1 >= s.size() || s[at + 1] != '{')
        return 0;
    size_t end = at + 2;
    while (digit(end))
        ++end;
    if (end == at + 2 || end >= s.size() || s[end] != '}' || end - at - 2 > 9)
        return 0;
    number = size_t(std::stoul(s.substr(at + 2, end - at - 2)));
    return end - at + 1;
}

const Param& paramAt(const Params& params, size_t number)
{
    static const Param unset{Param::known, ""};
    return number < params.size() ? params[number] : unset;
}

// The word from `at` to its end; `at` moves past it. "~", "$PWD", "$HOME"
// and the positional parameters known from `params` are expanded as sh
// would, within the `left` bytes; any other "$" or "`" leaves the word
// unknown.
ShellToken readWord(const std::string& s, size_t& at, const Params& params, size_t& left)
{
    ShellToken t;
    const size_t start = at;
    std::string known;
    auto dollar = [&](size_t& i) {
        size_t number = 0;
        size_t n = s[i] == '$' ? knownExpansion(s, i, known) : 0;
        if (n == 0 && s[i] == '$' && (n = positionalExpansion(s, i, number)) != 0) {
            const Param& p = paramAt(params, number);
            known = p.value;
            if (p.kind == Param::unknown || (p.kind == Param::reference && p.value.empty()))
                n = 0;
        }
        if (n != 0 && known.size() > left)
            n = 0;
        if (n == 0) {
            t.expands = true;
            t.value += s[i++];
            return;
        }
        left -= known.size();
        t.value += known;
        i += n;
    };
    if (at < s.size() && s[at] == '~' && (at + 1 == s.size() || s[at + 1] == '/' || endsWord(s[at + 1]))) {
        const char* home = envText(kEnvHome);
        t.expands = !home || std::strlen(home) > left;
        t.value += t.expands ? "~" : home;
        left -= t.expands ? 0 : std::strlen(home);
        ++at;
    }
    while (at < s.size() && !endsWord(s[at])) {
        const char c = s[at];
        if (c == '\\') {
            if (at + 1 < s.size() && s[at + 1] != '\n')
                t.value += s[at + 1];
            at += 2;
        } else if (c == '\'') {
            const size_t close = s.find('\'', at + 1);
            const size_t stop = close == std::string::npos ? s.size() : close;
            t.value.append(s, at + 1, stop - at - 1);
            at = stop + 1;
        } else if (c == '"') {
            for (++at; at < s.size() && s[at] != '"';) {
                if (s[at] == '\\' && at + 1 < s.size() && std::strchr("$`\"\\\n", s[at + 1])) {
                    t.value += s[at + 1];
                    at += 2;
                } else if (s[at] == '$' || s[at] == '`') {
                    dollar(at);
                } else {
                    t.value += s[at++];
                }
            }
            ++at;
        } else if (c == '$' || c == '`') {
            dollar(at);
        } else {
            t.value += c;
            ++at;
        }
    }
    at = std::min(at, s.size());
    t.raw.assign(s, start, at - start);
    return t;
}

// What a word is when it is one expansion alone, bare or in double
// quotes: a positional parameter ("$1", "${1}": its number), all of them
// ("$@", "$*"), or neither.
struct AloneExpansion {
    enum Kind {
        none,
        positional,
        all
    } kind = none;
    size_t number = 0;
    bool joined = false;  // "$*" in double quotes: one word
};

AloneExpansion aloneExpansion(const std::string& raw)
{
    AloneExpansion e;
    const bool quoted = raw.size() >= 2 && raw.front() == '"' && raw.back() == '"';
    const std::string bare = quoted ? raw.substr(1, raw.size() - 2) : raw;
    if (bare == "$@" || bare == "${@}" || bare == "$*" || bare == "${*}") {
        e.kind = AloneExpansion::all;
        e.joined = quoted && bare.find('*') != std::string::npos;
    } else if (!bare.empty() && positionalExpansion(bare, 0, e.number) == bare.size()) {
        e.kind = AloneExpansion::positional;
    }
    return e;
}

ShellToken paramWord(const std::string& raw, const Param& p)
{
    ShellToken t;
    t.raw = raw;
    t.value = p.value;
    t.reference = p.kind == Param::reference;
    t.expands = p.kind == Param::unknown || (t.reference && p.value.empty());
    return t;
}

// The words "$@" (and "$*") stand for: one per parameter after "$0", or,
// for "$*" in double quotes, their values joined into one. Past the `left`
// bytes the rest is one unknown word.
void pushAllParams(const ShellToken& t, bool joined, const Params& params, size_t& left,
                   std::vector<ShellToken>& tokens)
{
    const auto push = [&](const Param& p) {
        const size_t bytes = t.raw.size() + p.value.size();
        if (bytes > left) {
            // The reference, where it comes next, is still the reference.
            tokens.push_back(paramWord(t.raw, Param{p.kind == Param::reference ? p.kind : Param::unknown, ""}));
            return false;
        }
        left -= bytes;
        tokens.push_back(paramWord(t.raw, p));
        return true;
    };
    if (!joined || params.size() == 2) {
        for (size_t k = 1; k < params.size() && push(params[k]); ++k) {
        }
        return;
    }
    Param all{Param::known, ""};
    for (size_t k = 1; k < params.size() && all.value.size() <= left; ++k) {
        if (params[k].kind != Param::known)
            all.kind = Param::unknown;
        all.value += (k > 1 ? " " : "") + params[k].value;
    }
    push(all);
}

std::vector<ShellToken> shellTokens(const std::string& s, const Params& params, size_t& left)
{
    std::vector<ShellToken> tokens;
    size_t at = 0;
    while (at < s.size()) {
        const char c = s[at];
        if (isBlank(c) || (c == '\\' && at + 1 < s.size() && s[at + 1] == '\n')) {
            at += isBlank(c) ? 1 : 2;
            continue;
        }
        if (c == '#') {
            at = s.find('\n', at);
            if (at == std::string::npos)
                break;
            continue;
        }
        if (c == '\n' || std::strchr(";&|()<>", c)) {
            bool redirects = false;
            const size_t n = c == '\n' ? 1 : operatorLength(s, at, redirects);
            ShellToken t;
            t.kind = redirects ? ShellToken::redirection : ShellToken::separator;
            t.raw.assign(s, at, n);
            at += n;
            // A number right before a redirection names the descriptor.
            if (redirects && !tokens.empty() && tokens.back().kind == ShellToken::word &&
                tokens.back().raw.find_first_not_of("0123456789") == std::string::npos &&
                s[at - n - 1] == tokens.back().raw.back())
                tokens.pop_back();
            tokens.push_back(t);
            continue;
        }
        ShellToken t = readWord(s, at, params, left);
        const AloneExpansion alone = aloneExpansion(t.raw);
        if (alone.kind == AloneExpansion::all) {
            pushAllParams(t, alone.joined, params, left, tokens);
            continue;
        }
        t.reference =
            alone.kind == AloneExpansion::positional && paramAt(params, alone.number).kind == Param::reference;
        tokens.push_back(t);
    }
    return tokens;
}

bool isAssignment(const ShellToken& t)
{
    const std::string& r = t.raw;
    if (r.empty() || !(std::isalpha(static_cast<unsigned char>(r[0])) || r[0] == '_'))
        return false;
    for (char c : r) {
        if (c == '=')
            return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    }
    return false;
}

// A program that runs the words after its own options (and arguments) as
// a command: `timeout 30 PROG`, `taskset -c 0 PROG`, `stdbuf -oL PROG`.
struct WrapperRule {
    const char* name;
    const char* valueLetters;       // short options whose value is the next word when not joined
    const char* const* valueLongs;  // long options (no "=") whose value is the next word
    int arguments;                  // words it reads after its options, before the program
};

const char* const kNoLongs[] = {nullptr};
const char* const kTimeLongs[] = {"format", "output", nullptr};
const char* const kTimeoutLongs[] = {"signal", "kill-after", nullptr};
const char* const kNiceLongs[] = {"adjustment", nullptr};
const char* const kStdbufLongs[] = {"input", "output", "error", nullptr};
const char* const kIoniceLongs[] = {"class", "classdata", "pid", "pgid", "uid", nullptr};
const char* const kChrtLongs[] = {"sched-runtime", "sched-period", "sched-deadline", nullptr};
const char* const kNumactlLongs[] = {"interleave", "weighted-interleave", "preferred",   "preferred-many",
                                     "membind",    "cpunodebind",         "physcpubind", nullptr};

const WrapperRule kWrappers[] = {
    {"time", "fo", kTimeLongs, 0},
    {"timeout", "sk", kTimeoutLongs, 1},
    {"nice", "n", kNiceLongs, 0},
    {"nohup", "", kNoLongs, 0},
    {"stdbuf", "ioe", kStdbufLongs, 0},
    {"setsid", "", kNoLongs, 0},
    {"taskset", "", kNoLongs, 1},
    {"ionice", "cnpPu", kIoniceLongs, 0},
    {"chrt", "TPD", kChrtLongs, 1},
    {"numactl", "CNmipPw", kNumactlLongs, 0},
    {"command", "", kNoLongs, 0},
    {"exec", "a", kNoLongs, 0},
    // Its first word is the applet it runs: `busybox sh`, `busybox env`.
    {"busybox", "", kNoLongs, 0},
};

// The program a word names, by its last path component ("/usr/bin/env").
std::string programName(const ShellToken& t)
{
    if (t.expands)
        return "";
    const size_t slash = t.value.rfind('/');
    return slash == std::string::npos ? t.value : t.value.substr(slash + 1);
}

// Walks the words of one simple command, past redirections and their
// targets, up to the operator that ends it.
struct CommandWords {
    const std::vector<ShellToken>* tokens;
    size_t at;

    const ShellToken& operator[](size_t i) const { return (*tokens)[i]; }

    // The index of the next word of the command, or npos at its end.
    size_t next()
    {
        while (at < tokens->size()) {
            const ShellToken& t = (*tokens)[at];
            if (t.kind == ShellToken::separator)
                return std::string::npos;
            if (t.kind == ShellToken::redirection) {
                at += 2;
                continue;
            }
            return at++;
        }
        return std::string::npos;
    }
};

bool isOptionWord(const ShellToken& t)
{
    return t.value.size() > 1 && t.value[0] == '-';
}

// Moves past a wrapper's options and arguments to its program (the next
// word); false when the command ends first. Like the wrappers themselves,
// options end at their first other word or at "--".
bool skipWrapper(const WrapperRule& rule, CommandWords& words)
{
    int arguments = rule.arguments;
    bool options = true;
    for (;;) {
        const size_t i = words.next();
        if (i == std::string::npos)
            return false;
        const ShellToken& t = words[i];
        if (options && t.value == "--") {
            options = false;
            continue;
        }
        if (options && isOptionWord(t)) {
            if (t.value[1] == '-') {
                for (const char* const* l = rule.valueLongs; *l; ++l)
                    if (t.value.compare(2, std::string::npos, *l) == 0)
                        words.next();
                continue;
            }
            // A cluster of letters: the first that takes a value ends it,
            // with the rest of the word ("-oL") or the next word as the value.
            for (size_t k = 1; k < t.value.size(); ++k)
                if (std::strchr(rule.valueLetters, t.value[k])) {
                    if (k + 1 == t.value.size())
                        words.next();
                    break;
                }
            continue;
        }
        options = false;
        if (arguments > 0) {
            --arguments;  // timeout's duration, taskset's mask, chrt's priority
            continue;
        }
        --words.at;
        return true;
    }
}

// A shell, and its short options that take the next word as their value.
struct ShellRule {
    const char* name;
    const char* valueLetters;
};

const ShellRule kShells[] = {
    {"sh", "o"},   {"dash", "o"},  {"bash", "oO"},  {"rbash", "oO"}, {"ash", "o"},
    {"hush", "o"}, {"ksh", "oR"},  {"ksh93", "oR"}, {"mksh", "oT"},  {"lksh", "oT"},
    {"oksh", "o"}, {"pdksh", "o"}, {"zsh", "o"},    {"posh", "o"},   {"yash", "o"},
};

// "." and "source": the first word after them is the script.
const ShellRule kDot = {".", ""};

const ShellRule* shellRule(const std::string& program)
{
    for (const ShellRule& rule : kShells)
        if (program == rule.name)
            return &rule;
    return nullptr;
}

// The word a shell runs: its script (`sh SCRIPT`, `. SCRIPT`) or, with -c,
// its command string; npos when it reads the script from its standard
// input (-s, or no word).
struct ShellRun {
    size_t at = std::string::npos;
    bool commandString = false;
};

ShellRun shellRunWord(CommandWords& words, const ShellRule& rule)
{
    static const char* const kLongValues[] = {"--rcfile", "--init-file", "--emulate"};
    ShellRun run;
    bool standardInput = false;
    const bool shell = &rule != &kDot;
    for (;;) {
        const size_t i = words.next();
        if (i == std::string::npos)
            return ShellRun{};
        const std::string& w = words[i].value;
        if (shell && (w == "--" || w == "-")) {
            run.at = words.next();
            break;
        }
        if (!shell || words[i].expands || w.size() < 2 || (w[0] != '-' && w[0] != '+')) {
            run.at = i;
            break;
        }
        if (w[1] == '-') {
            if (std::find(std::begin(kLongValues), std::end(kLongValues), w) != std::end(kLongValues))
                words.next();
            continue;
        }
        if (w[0] == '-') {
            run.commandString = run.commandString || w.find('c') != std::string::npos;
            standardInput = standardInput || w.find('s') != std::string::npos;
        }
        // -o takes an option name (bash's -O, mksh's -T and ksh's -R a
        // value of theirs); -c makes the first word after the options the
        // command string, which is read as a command of its own.
        for (size_t k = 1; k < w.size(); ++k)
            if (std::strchr(rule.valueLetters, w[k]))
                words.next();
    }
    if (standardInput && !run.commandString)
        return ShellRun{};
    return run;
}

// A -c string within -c strings this deep, or past this many of them (a
// "$0" bound to a string holding it again), is taken as unknown.
const int kMaxCommandDepth = 16;
const int kMaxCommandStrings = 256;

// A word the command runs: the program of a simple command, found by sh
// through PATH when it names no folder, or the script of a shell or ".".
struct RunWord {
    ShellToken word;
    bool program;
};

// What a command runs and every word it holds that can be known, its -c
// strings' included, each once.
struct CommandReading {
    std::vector<RunWord> runs;
    std::vector<std::string> words;
    std::unordered_set<std::string> seen;  // the words
    int commandStrings = 0;
    size_t bytesLeft = kMaxReadBytes;
};

Param wordParam(const ShellToken& t)
{
    if (t.reference)
        return Param{Param::reference, t.expands ? "" : t.value};
    return t.expands ? Param{} : Param{Param::known, t.value};
}

void readCommand(const std::string& command, const Params& params, int depth, CommandReading& out);

// The shell's script, or its -c string read with the words after it as
// its parameters. A -c string that cannot be known is the command's own
// code, as what eval runs is; one that is the reference runs it.
void readShell(const ShellRule& rule, const ShellToken& shell, CommandWords& words, int depth, CommandReading& out)
{
    const ShellRun run = shellRunWord(words, rule);
    if (run.at == std::string::npos)
        return;
    const ShellToken& t = words[run.at];
    if (!run.commandString || t.reference) {
        out.runs.push_back({t, false});
        return;
    }
    if (t.expands || depth >= kMaxCommandDepth || ++out.commandStrings > kMaxCommandStrings ||
        t.value.size() > out.bytesLeft)
        return;
    out.bytesLeft -= t.value.size();
    Params inner;
    for (size_t k = words.next(); k != std::string::npos; k = words.next())
        inner.push_back(wordParam(words[k]));
    // Without a word after the string, "$0" is the shell's name.
    if (inner.empty())
        inner.push_back(Param{Param::known, shell.value});
    readCommand(t.value, inner, depth + 1, out);
}

bool isEnvBlank(char c)
{
    return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0';
}

// "${NAME}" at `at` (on the "$"), the one expansion env's -S string has:
// its length, 0 for anything else (which env refuses).
size_t envVariableLength(const std::string& s, size_t at)
{
    const auto nameChar = [&s](size_t i, bool first) {
        if (i >= s.size())
            return false;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        return c == '_' || (first ? std::isalpha(c) : std::isalnum(c));
    };
    if (at + 2 >= s.size() || s[at + 1] != '{' || !nameChar(at + 2, true))
        return 0;
    size_t end = at + 3;
    while (nameChar(end, false))
        ++end;
    return end < s.size() && s[end] == '}' ? end - at + 1 : 0;
}

// The character a backslash and `c` stand for in env's -S string, '\0' for
// a sequence env refuses; "\_" and "\c" are the caller's.
char envEscape(char c)
{
    static const char kPairs[] = "\"\"##$$''\\\\f\fn\nr\rt\tv\v";
    for (size_t k = 0; kPairs[k] != '\0'; k += 2)
        if (kPairs[k] == c)
            return kPairs[k + 1];
    return '\0';
}

// Splits env's -S string into words as env does: at blanks outside
// quotes, "\_" outside double quotes; single quotes keep all but "\'" and
// "\\", double quotes keep blanks and take the escapes; "\c", and "#" at
// the start of a word, end the string; "${NAME}" is the variable ("${HOME}"
// and "${PWD}" known, any other unknown, its word too); "$" without the
// braces, another escape, an open quote or a "\c" in double quotes make
// env refuse the string. A word that is unknown keeps a "$" in its raw text
// where the unknown part lies. False where env refuses the string.
bool splitEnvString(const std::string& s, std::vector<ShellToken>& words)
{
    bool single = false, dquoted = false, separated = true;
    const auto word = [&]() -> ShellToken& {
        if (separated)
            words.emplace_back();
        separated = false;
        return words.back();
    };
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if ((c == '\'' && !dquoted) || (c == '"' && !single)) {
            (c == '\'' ? single : dquoted) = !(c == '\'' ? single : dquoted);
            word();
            ++i;
            continue;
        }
        if (isEnvBlank(c) && !single && !dquoted) {
            separated = true;
            ++i;
            continue;
        }
        if (c == '#' && separated)
            return true;
        if (c == '\\' && (!single || (i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '\'')))) {
            const char next = i + 1 < s.size() ? s[i + 1] : '\0';
            if (next == '_' && !dquoted) {
                separated = true;
                i += 2;
                continue;
            }
            if (next == 'c')
                return !dquoted;
            c = next == '_' ? ' ' : envEscape(next);
            if (c == '\0')
                return false;
            ++i;
        } else if (c == '$' && !single) {
            const size_t n = envVariableLength(s, i);
            if (n == 0)
                return false;
            std::string value;
            ShellToken& t = word();
            if (knownExpansion(s, i, value) == n) {
                t.value += value;
                t.raw += value;
            } else {
                t.expands = true;
                t.raw += '$';
            }
            i += n;
            continue;
        }
        ShellToken& t = word();
        t.value += c;
        t.raw += c;
        ++i;
    }
    return !single && !dquoted;
}

// env's options: those that take a value ("-u NAME", "-C DIR", "-S STRING"
// and, of later envs, "-a ARG0" and "-P PATH"), by letter in a cluster
// ("-iu NAME", "-vS'...'") or by long name, whole or cut to a prefix only
// it has ("--split-string=...", "--sp ..."). An option env does not know
// is taken as one that takes no value: env would refuse it and run nothing.
struct EnvOption {
    bool value = false;  // takes a value, joined or the next word
    bool split = false;  // -S
};

EnvOption envLongOption(const std::string& name)
{
    static const struct {
        const char* name;
        EnvOption option;
    } kLongs[] = {
        {"ignore-environment", {}},
        {"null", {}},
        {"unset", {true, false}},
        {"chdir", {true, false}},
        {"split-string", {true, true}},
        {"argv0", {true, false}},
        {"block-signal", {}},
        {"default-signal", {}},
        {"ignore-signal", {}},
        {"list-signal-handling", {}},
        {"debug", {}},
        {"help", {}},
        {"version", {}},
    };
    const EnvOption* found = nullptr;
    int prefixes = 0;
    for (const auto& l : kLongs) {
        if (name == l.name)
            return l.option;
        if (!name.empty() && std::strncmp(l.name, name.c_str(), name.size()) == 0) {
            found = &l.option;
            ++prefixes;
        }
    }
    return prefixes == 1 ? *found : EnvOption{};
}

// Whether env takes the word as NAME=VALUE: any word holding "=" (where
// part of it cannot be known, a "=" before that part).
bool isEnvAssignment(const ShellToken& t)
{
    if (!t.expands)
        return t.value.find('=') != std::string::npos;
    return t.raw.find('=') < t.raw.find_first_of("$`");
}

// env's program within `args` (the words after "env"), as env finds it:
// past its options, "-" and its NAME=VALUE words. -S's string is split
// into words that take its place, read again, options first, with the
// words after it, as env reads them. Returns npos where nothing can be
// known to run (the words end, or env refuses them, or a string is not
// known).
size_t envProgram(std::vector<ShellToken>& args, CommandReading& out)
{
    size_t k = 0;
    while (k < args.size()) {
        const ShellToken& t = args[k];
        if (t.expands || t.value.size() < 2 || t.value[0] != '-')
            break;
        if (t.value == "--") {
            ++k;
            break;
        }
        EnvOption option;
        std::string joined;  // the value written in the word itself
        bool isJoined = false;
        if (t.value[1] == '-') {
            const size_t equals = t.value.find('=');
            option = envLongOption(t.value.substr(2, equals == std::string::npos ? equals : equals - 2));
            isJoined = equals != std::string::npos;
            if (isJoined)
                joined = t.value.substr(equals + 1);
        } else {
            for (size_t c = 1; c < t.value.size() && !option.value; ++c)
                if (std::strchr("uCSaP", t.value[c])) {
                    option = EnvOption{true, t.value[c] == 'S'};
                    isJoined = c + 1 < t.value.size();
                    joined = t.value.substr(c + 1);
                }
        }
        size_t after = k + 1;
        if (option.value && !isJoined && after++ >= args.size())
            return std::string::npos;  // env: the option requires an argument
        if (!option.split) {
            k = after;
            continue;
        }
        ShellToken value;
        if (isJoined) {
            value.value = joined;
            value.raw = joined;
        } else {
            value = args[k + 1];
        }
        std::vector<ShellToken> split;
        if (value.reference && value.expands) {
            split.push_back(value);  // the reference, whose path is not known here
        } else {
            if (value.expands || ++out.commandStrings > kMaxCommandStrings || value.value.size() > out.bytesLeft)
                return std::string::npos;
            out.bytesLeft -= value.value.size();
            if (!splitEnvString(value.value, split))
                return std::string::npos;
        }
        for (const ShellToken& w : split)
            if (!w.expands && !w.value.empty() && out.seen.insert(w.value).second)
                out.words.push_back(w.value);
        split.insert(split.end(), std::make_move_iterator(args.begin() + long(after)),
                     std::make_move_iterator(args.end()));
        args = std::move(split);
        k = 0;
    }
    if (k < args.size() && !args[k].expands && args[k].value == "-")
        ++k;
    while (k < args.size() && isEnvAssignment(args[k]))
        ++k;
    return k < args.size() ? k : std::string::npos;
}

// The word one simple command runs: its program (after assignments,
// reserved words and the wrappers with their options, env's -S string
// split as env splits it), or the script of a shell, "." and "source", or
// what a shell's -c string runs. Reads `words` to the command's end.
void readSimpleCommand(CommandWords& words, int depth, CommandReading& out)
{
    static const char* const kReserved[] = {"!", "{", "}", "if", "then", "else", "elif", "do", "while", "until"};
    std::vector<ShellToken> envWords;  // what env runs, when the command goes through env
    CommandWords envRun{&envWords, 0};
    CommandWords* at = &words;
    for (;;) {
        const size_t i = at->next();
        if (i == std::string::npos)
            break;
        const ShellToken& t = (*at)[i];
        if (isAssignment(t) ||
            (t.raw == t.value && std::find(std::begin(kReserved), std::end(kReserved), t.value) != std::end(kReserved)))
            continue;
        const std::string program = programName(t);
        if (program == "env") {
            std::vector<ShellToken> args;
            for (size_t k = at->next(); k != std::string::npos; k = at->next())
                args.push_back((*at)[k]);
            const size_t run = envProgram(args, out);
            if (run == std::string::npos)
                break;
            envWords = std::move(args);
            envRun.at = run;
            at = &envRun;
            continue;
        }
        const WrapperRule* wrapper = nullptr;
        for (const WrapperRule& rule : kWrappers)
            if (program == rule.name)
                wrapper = &rule;
        if (wrapper) {
            skipWrapper(*wrapper, *at);
            continue;
        }
        if (const ShellRule* shell = shellRule(program)) {
            readShell(*shell, t, *at, depth, out);
        } else if (t.raw == "." || t.raw == "source") {
            readShell(kDot, t, *at, depth, out);
        } else {
            out.runs.push_back({t, true});
        }
        break;
    }
    // The rest of the command is its arguments.
    while (words.next() != std::string::npos) {
    }
}

// The word each simple command runs, in order (readSimpleCommand).
void readCommand(const std::string& command, const Params& params, int depth, CommandReading& out)
{
    const std::vector<ShellToken> tokens = shellTokens(command, params, out.bytesLeft);
    for (const ShellToken& t : tokens)
        if (t.kind == ShellToken::word && !t.expands && !t.value.empty() && out.seen.insert(t.value).second)
            out.words.push_back(t.value);
    CommandWords words{&tokens, 0};
    while (words.at < tokens.size()) {
        readSimpleCommand(words, depth, out);
        ++words.at;  // the operator
    }
}

// The script is run as `sh -c SCRIPT sh REFERENCE`.
Params scriptParams(const std::string& referencePath)
{
    return {Param{Param::known, "sh"}, Param{Param::reference, referencePath}};
}

// Whether the word names the reference file (through a link too): a
// program that names no folder is looked for by sh in PATH, not here.
bool namesReference(const RunWord& run, const struct stat& reference)
{
    const std::string& path = run.word.value;
    if (run.word.expands || path.empty() || (run.program && path.find('/') == std::string::npos))
        return false;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_dev == reference.st_dev && st.st_ino == reference.st_ino;
}

}  // namespace

bool commandPlacesReference(const std::string& command)
{
    const size_t n = command.size();
    bool single = false, dquoted = false;
    for (size_t i = 0; i < n; ++i) {
        const char c = command[i];
        if (single) {
            single = c != '\'';
            continue;
        }
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '\'' && !dquoted) {
            single = true;
            continue;
        }
        if (c == '"') {
            dquoted = !dquoted;
            continue;
        }
        if (c != '$')
            continue;
        size_t digit = std::string::npos;
        if (i + 1 < n && command[i + 1] == '1')
            digit = i + 1;
        else if (i + 2 < n && command[i + 1] == '{' && command[i + 2] == '1')
            digit = i + 2;
        if (digit != std::string::npos &&
            (digit + 1 >= n || !std::isdigit(static_cast<unsigned char>(command[digit + 1]))))
            return true;
    }
    return false;
}

std::string alignerScript(const std::string& command)
{
    if (commandPlacesReference(command))
        return command;
    return command + " \"$1\"";
}

bool commandRunsReference(const std::string& command, const std::string& referencePath)
{
    // Where its path is not given the reference is read as a path of no
    // blank, quote or other character sh or env would act on: env's -S
    // string and a -c string holding it are then read as they would be
    // with a plain path.
    static const std::string kStandIn = "/\x01reference\x01";
    const std::string& path = referencePath.empty() ? kStandIn : referencePath;
    // Without a placeholder the reference is appended: "timeout 30" and
    // "sh" alone run it too.
    CommandReading reading;
    readCommand(alignerScript(command), scriptParams(path), 0, reading);
    struct stat reference;
    const bool named = !referencePath.empty() && stat(referencePath.c_str(), &reference) == 0;
    for (const RunWord& run : reading.runs) {
        const ShellToken& w = run.word;
        if (w.reference || (!w.expands && w.value == path && !(run.program && path.find('/') == std::string::npos)) ||
            (named && namesReference(run, reference)))
            return true;
    }
    return false;
}

std::vector<std::string> commandFileWords(const std::string& command)
{
    CommandReading reading;
    readCommand(alignerScript(command), scriptParams(""), 0, reading);
    return reading.words;
}

}  // namespace tnsv
