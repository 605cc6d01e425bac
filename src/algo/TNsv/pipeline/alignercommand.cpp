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
// env's -S (--split-string) value is the command it runs, so it is read
// as the program word, not as an option's value.
const char* const kEnvLongs[] = {"unset", "chdir", nullptr};
const char* const kTimeLongs[] = {"format", "output", nullptr};
const char* const kTimeoutLongs[] = {"signal", "kill-after", nullptr};
const char* const kNiceLongs[] = {"adjustment", nullptr};
const char* const kStdbufLongs[] = {"input", "output", "error", nullptr};
const char* const kIoniceLongs[] = {"class", "classdata", "pid", "pgid", "uid", nullptr};
const char* const kChrtLongs[] = {"sched-runtime", "sched-period", "sched-deadline", nullptr};
const char* const kNumactlLongs[] = {"interleave", "weighted-interleave", "preferred",   "preferred-many",
                                     "membind",    "cpunodebind",         "physcpubind", nullptr};

const WrapperRule kWrappers[] = {
    {"env", "uC", kEnvLongs, 0},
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
    const std::vector<ShellToken>& tokens;
    size_t at;

    // The index of the next word of the command, or npos at its end.
    size_t next()
    {
        while (at < tokens.size()) {
            const ShellToken& t = tokens[at];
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
        const ShellToken& t = words.tokens[i];
        if (options && t.value == "--") {
            options = false;
            continue;
        }
        // A lone "-" is env's -i.
        if (options && t.value == "-" && std::strcmp(rule.name, "env") == 0)
            continue;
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
        if (options && std::strcmp(rule.name, "env") == 0 && isAssignment(t))
            continue;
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
        const std::string& w = words.tokens[i].value;
        if (shell && (w == "--" || w == "-")) {
            run.at = words.next();
            break;
        }
        if (!shell || words.tokens[i].expands || w.size() < 2 || (w[0] != '-' && w[0] != '+')) {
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
    const ShellToken& t = words.tokens[run.at];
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
        inner.push_back(wordParam(words.tokens[k]));
    // Without a word after the string, "$0" is the shell's name.
    if (inner.empty())
        inner.push_back(Param{Param::known, shell.value});
    readCommand(t.value, inner, depth + 1, out);
}

// The word each simple command runs, in order: its program (after
// assignments, reserved words and the wrappers with their options), or the
// script of a shell, "." and "source", or what a shell's -c string runs.
void readCommand(const std::string& command, const Params& params, int depth, CommandReading& out)
{
    static const char* const kReserved[] = {"!", "{", "}", "if", "then", "else", "elif", "do", "while", "until"};
    const std::vector<ShellToken> tokens = shellTokens(command, params, out.bytesLeft);
    for (const ShellToken& t : tokens)
        if (t.kind == ShellToken::word && !t.expands && !t.value.empty() && out.seen.insert(t.value).second)
            out.words.push_back(t.value);
    CommandWords words{tokens, 0};
    while (words.at < tokens.size()) {
        size_t i = words.next();
        if (i == std::string::npos) {
            ++words.at;  // the operator
            continue;
        }
        const ShellToken& t = tokens[i];
        if (isAssignment(t) ||
            (t.raw == t.value && std::find(std::begin(kReserved), std::end(kReserved), t.value) != std::end(kReserved)))
            continue;
        const std::string program = programName(t);
        const WrapperRule* wrapper = nullptr;
        for (const WrapperRule& rule : kWrappers)
            if (program == rule.name)
                wrapper = &rule;
        if (wrapper) {
            skipWrapper(*wrapper, words);
            continue;
        }
        if (const ShellRule* shell = shellRule(program)) {
            readShell(*shell, t, words, depth, out);
        } else if (t.raw == "." || t.raw == "source") {
            readShell(kDot, t, words, depth, out);
        } else {
            out.runs.push_back({t, true});
        }
        // The rest of the command is its arguments.
        while (words.next() != std::string::npos) {
        }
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
    // Without a placeholder the reference is appended: "timeout 30" and
    // "sh" alone run it too.
    CommandReading reading;
    readCommand(alignerScript(command), scriptParams(referencePath), 0, reading);
    struct stat reference;
    const bool named = !referencePath.empty() && stat(referencePath.c_str(), &reference) == 0;
    for (const RunWord& run : reading.runs)
        if (run.word.reference || (named && namesReference(run, reference)))
            return true;
    return false;
}

std::vector<std::string> commandFileWords(const std::string& command)
{
    CommandReading reading;
    readCommand(alignerScript(command), scriptParams(""), 0, reading);
    return reading.words;
}

}  // namespace tnsv
