#include "base/redact.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

const char* const SecretParameters[] = {
    "X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token", "Signature",         "sig",
    "token",           "access_token",     "X-Goog-Signature",     "X-Goog-Credential",
};

bool isSecretParameter(const char* name, size_t length)
{
    for (const char* secret : SecretParameters)
        if (std::strlen(secret) == length && strncasecmp(secret, name, length) == 0)
            return true;
    return false;
}

// Characters that end a URL inside a command line or a header value.
bool endsUrl(char c)
{
    return c == 0 || std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == ',';
}

}  // namespace

std::string redactSecrets(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t mark = text.find("://", i);
        if (mark == std::string::npos)
            break;
        size_t authority = mark + 3;
        out.append(text, i, authority - i);
        // A colon before a blank or the end closes the URL's sentence
        // ("Failed to open URL: cause"), not its last query value.
        size_t urlEnd = authority;
        while (urlEnd < text.size() && !endsUrl(text[urlEnd]) &&
               !(text[urlEnd] == ':' && (urlEnd + 1 == text.size() || endsUrl(text[urlEnd + 1]))))
            ++urlEnd;
        // A fragment is not sent, and another URL may follow it (an input
        // named with its index, "URL##idx##URL"): what is after it is read
        // as text again.
        urlEnd = std::min(urlEnd, text.find('#', authority));
        size_t hostEnd = authority;
        while (hostEnd < urlEnd && text[hostEnd] != '/' && text[hostEnd] != '?' && text[hostEnd] != '#')
            ++hostEnd;
        size_t at = text.rfind('@', hostEnd == 0 ? 0 : hostEnd - 1);
        size_t p = authority;
        if (at != std::string::npos && at >= authority && at < hostEnd) {
            out += "REDACTED";
            p = at;
        }
        // Copy the rest of the URL, blanking secret query values.
        size_t query = text.find('?', p);
        if (query == std::string::npos || query >= urlEnd) {
            out.append(text, p, urlEnd - p);
        } else {
            out.append(text, p, query - p);
            size_t q = query;
            while (q < urlEnd) {
                out += text[q];  // '?' or '&'
                size_t itemEnd = q + 1;
                while (itemEnd < urlEnd && text[itemEnd] != '&')
                    ++itemEnd;
                size_t equals = text.find('=', q + 1);
                if (equals != std::string::npos && equals < itemEnd &&
                    isSecretParameter(text.data() + q + 1, equals - q - 1)) {
                    out.append(text, q + 1, equals - q);
                    out += "REDACTED";
                } else {
                    out.append(text, q + 1, itemEnd - q - 1);
                }
                q = itemEnd;
            }
        }
        i = urlEnd;
    }
    if (i < text.size())
        out.append(text, i, std::string::npos);
    return out;
}

std::string escapeControls(const std::string& text, const char* keep)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 || u == 0x7f) && (c == '\0' || !std::strchr(keep, c))) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string quotedHeaderValue(const std::string& text)
{
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

std::string quotedName(const std::string& name)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(name.size() + 2);
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out + '"';
}

std::string unescapedHeaderValue(const std::string& quoted)
{
    std::string out;
    out.reserve(quoted.size());
    for (size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 1 < quoted.size())
            ++i;
        out += quoted[i];
    }
    return out;
}

std::string shownPath(const std::string& path)
{
    return escapeControls(redactSecrets(path));
}

namespace {

// Bytes a POSIX shell, bash or zsh reads as themselves wherever they stand
// in a word: an unquoted '=' would start zsh's =command expansion as a
// word's first byte, '~' a home folder, '#' a comment, '^' a pipe in old
// shells. Bytes above 0x7f (a UTF-8 name) are no shell's syntax.
bool plainInShellWord(unsigned char c, bool first)
{
    return std::isalnum(c) || c >= 0x80 || std::strchr("_-./+,:@%", c) || (c == '=' && !first);
}

}  // namespace

std::string shownShellWord(const std::string& path)
{
    const std::string shown = shownPath(path);
    bool plain = !shown.empty();
    for (size_t k = 0; plain && k < shown.size(); ++k)
        plain = plainInShellWord(static_cast<unsigned char>(shown[k]), k == 0);
    if (plain)
        return shown;
    // A control character (a line feed, a tab) cannot stand in single
    // quotes as a message shows it: '\x0a' names another file. In $'...'
    // each is written as \xNN and read back as its byte (bash, zsh, ksh).
    const std::string redacted = redactSecrets(path);
    if (shown != redacted) {
        std::string body;
        for (char c : redacted) {
            if (c == '\'' || c == '\\')
                body += '\\';
            body += c;
        }
        return "$'" + escapeControls(body) + "'";
    }
    std::string out = "'";
    for (char c : shown) {
        if (c == '\'')
            out += "'\\'";
        out += c;
    }
    return out + "'";
}
