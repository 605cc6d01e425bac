#include "algo/TNsv/pipeline/alignercommand.h"

#include <algorithm>
#include <cctype>
#include <cstring>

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
    bool expands = false;  // holds "$" or "`" outside single quotes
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

// The word from `at` to its end; `at` moves past it.
ShellToken readWord(const std::string& s, size_t& at)
{
    ShellToken t;
    const size_t start = at;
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
            for (++at; at < s.size() && s[at] != '"'; ++at) {
                if (s[at] == '\\' && at + 1 < s.size() && std::strchr("$`\"\\\n", s[at + 1]))
                    ++at;
                else if (s[at] == '$' || s[at] == '`')
                    t.expands = true;
                t.value += s[at];
            }
            ++at;
        } else {
            t.expands = t.expands || c == '$' || c == '`';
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

// The options of a wrapper that take the next word as their value.
bool optionTakesValue(const std::string& wrapper, const std::string& option)
{
    return (wrapper == "nice" && option == "-n") || (wrapper == "env" && option == "-u") ||
           (wrapper == "exec" && option == "-a") || (wrapper == "time" && (option == "-f" || option == "-o"));
}

// The index of each simple command's program word in `tokens`, in order.
std::vector<size_t> programWords(const std::vector<ShellToken>& tokens)
{
    static const char* const kReserved[] = {"!", "{", "}", "if", "then", "else", "elif", "do", "while", "until"};
    static const char* const kWrappers[] = {"exec", "env", "nice", "time", "command", "nohup"};
    std::vector<size_t> out;
    bool expecting = true;
    std::string wrapper;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const ShellToken& t = tokens[i];
        if (t.kind == ShellToken::separator) {
            expecting = true;
            wrapper.clear();
            continue;
        }
        if (t.kind == ShellToken::redirection) {
            ++i;  // its target is no program
            continue;
        }
        if (!expecting)
            continue;
        if (isAssignment(t) ||
            (t.raw == t.value && std::find(std::begin(kReserved), std::end(kReserved), t.value) != std::end(kReserved)))
            continue;
        if (!wrapper.empty() && t.value.size() > 1 && t.value[0] == '-') {
            if (optionTakesValue(wrapper, t.value))
                ++i;
            continue;
        }
        if (std::find(std::begin(kWrappers), std::end(kWrappers), t.value) != std::end(kWrappers)) {
            wrapper = t.value;
            continue;
        }
        out.push_back(i);
        expecting = false;
        wrapper.clear();
    }
    return out;
}

// "~/..." as sh expands it.
std::string withHome(const ShellToken& t)
{
    if (t.raw.compare(0, 2, "~/") != 0)
        return t.value;
    const char* home = envText(kEnvHome);
    return home ? std::string(home) + t.value.substr(1) : t.value;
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

bool commandRunsReference(const std::string& command)
{
    static const char* const kReference[] = {"$1", "${1}", "$@", "$*", "${@}", "${*}"};
    const std::vector<ShellToken> tokens = shellTokens(command);
    for (size_t i : programWords(tokens)) {
        std::string bare = tokens[i].raw;
        if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"')
            bare = bare.substr(1, bare.size() - 2);
        if (std::find(std::begin(kReference), std::end(kReference), bare) != std::end(kReference))
            return true;
    }
    return false;
}

std::vector<std::string> commandProgramWords(const std::string& command)
{
    const std::vector<ShellToken> tokens = shellTokens(command);
    std::vector<std::string> out;
    auto add = [&](size_t i) {
        const ShellToken& t = tokens[i];
        if (t.kind != ShellToken::word || t.expands || t.value.empty())
            return;
        const std::string word = withHome(t);
        if (std::find(out.begin(), out.end(), word) == out.end())
            out.push_back(word);
    };
    if (!tokens.empty())
        add(0);
    const std::vector<size_t> programs = programWords(tokens);
    if (!programs.empty())
        add(programs.front());
    return out;
}

}  // namespace tnsv
