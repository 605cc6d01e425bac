#include "algo/TNsv/pipeline/alignercommand.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unistd.h>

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
    std::string raw;       // the text as written, quotes included
    std::string value;     // the word sh would see, quotes removed
    bool expands = false;  // holds "$" or "`" outside single quotes, other than $PWD and $HOME
};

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

// The word from `at` to its end; `at` moves past it. "~", "$PWD" and
// "$HOME" are expanded as sh would; any other "$" or "`" leaves the word
// unknown.
ShellToken readWord(const std::string& s, size_t& at)
{
    ShellToken t;
    const size_t start = at;
    std::string known;
    auto dollar = [&](size_t& i) {
        const size_t n = s[i] == '$' ? knownExpansion(s, i, known) : 0;
        if (n == 0) {
            t.expands = true;
            t.value += s[i++];
            return;
        }
        t.value += known;
        i += n;
    };
    if (at < s.size() && s[at] == '~' && (at + 1 == s.size() || s[at + 1] == '/' || endsWord(s[at + 1]))) {
        const char* home = envText(kEnvHome);
        t.expands = !home;
        t.value += home ? home : "~";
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

std::vector<ShellToken> shellTokens(const std::string& s)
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
        tokens.push_back(readWord(s, at));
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

// The word a shell runs: its script (`sh SCRIPT`, `. SCRIPT`) or, with -c,
// its command string; npos when it reads the script from its standard
// input (-s, or no word).
size_t shellRunWord(CommandWords& words)
{
    for (;;) {
        const size_t i = words.next();
        if (i == std::string::npos)
            return i;
        const std::string& w = words.tokens[i].value;
        if (w == "--" || w == "-")
            return words.next();
        if (w.size() < 2 || (w[0] != '-' && w[0] != '+'))
            return i;
        if (w == "--rcfile" || w == "--init-file")
            words.next();
        if (w[1] == '-')
            continue;
        if (w[0] == '-' && w.find('s') != std::string::npos)
            return std::string::npos;
        // -o and -O take an option name each; -c makes the first word after
        // the options the command string, which is run as the script is.
        for (size_t k = 1; k < w.size(); ++k)
            if (w[k] == 'o' || w[k] == 'O')
                words.next();
    }
}

// The index of the word each simple command runs, in order: its program
// (after assignments, reserved words and the wrappers with their options),
// or the script or command string of sh, bash, dash, "." and "source".
std::vector<size_t> runWords(const std::vector<ShellToken>& tokens)
{
    static const char* const kReserved[] = {"!", "{", "}", "if", "then", "else", "elif", "do", "while", "until"};
    static const char* const kShells[] = {"sh", "bash", "dash"};
    std::vector<size_t> out;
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
        size_t run = i;
        if (std::find(std::begin(kShells), std::end(kShells), program) != std::end(kShells))
            run = shellRunWord(words);
        else if (t.raw == "." || t.raw == "source")
            run = shellRunWord(words);
        if (run != std::string::npos)
            out.push_back(run);
        // The rest of the command is its arguments.
        while (words.next() != std::string::npos) {
        }
    }
    return out;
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

bool commandRunsReference(const std::string& command)
{
    static const char* const kReference[] = {"$1", "${1}", "$@", "$*", "${@}", "${*}"};
    // Without a placeholder the reference is appended: "timeout 30" and
    // "sh" alone run it too.
    const std::vector<ShellToken> tokens = shellTokens(alignerScript(command));
    for (size_t i : runWords(tokens)) {
        std::string bare = tokens[i].raw;
        if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"')
            bare = bare.substr(1, bare.size() - 2);
        if (std::find(std::begin(kReference), std::end(kReference), bare) != std::end(kReference))
            return true;
    }
    return false;
}

std::vector<std::string> commandFileWords(const std::string& command)
{
    std::vector<std::string> out;
    for (const ShellToken& t : shellTokens(command))
        if (t.kind == ShellToken::word && !t.expands && !t.value.empty() &&
            std::find(out.begin(), out.end(), t.value) == out.end())
            out.push_back(t.value);
    return out;
}

}  // namespace tnsv
