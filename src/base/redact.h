#ifndef BASE_REDACT_H
#define BASE_REDACT_H

// The secrets of URLs kept out of everything the system prints or writes:
// every message that names an input or output path, the command lines on
// standard error and in output headers, pass through redactSecrets; and
// control characters of arguments kept out of the terminal and the headers,
// through escapeControls; quoted header values through quotedHeaderValue;
// the names in the commands a message suggests, through shownShellWord.

#include <string>

// The text with the secrets of every URL in it replaced by "REDACTED": the
// user information before '@' ("s3://key:secret@bucket/x") and the values of
// signing query parameters (X-Amz-Signature, X-Amz-Credential,
// X-Amz-Security-Token, sig, token and their kin).
std::string redactSecrets(const std::string& text);

// The text with every control character (below 0x20, and 0x7f) written as
// "\xNN", except those in `keep` (a message keeps "\n").
std::string escapeControls(const std::string& text, const char* keep = "");

// The text as a quoted value of a header line (a VCF header's
// `CommandLine="..."`): in double quotes, each '"' and '\' behind a
// backslash, so a reader of the header takes the whole value as one (an
// argument's own quote, such as an aligner command's "$1", ended the value
// early and the header was refused).
std::string quotedHeaderValue(const std::string& text);

// A name from outside (a sample's, a key's, a column's) as a message
// quotes it: in double quotes, written as a JSON string is, so each '"' and
// '\' is behind a backslash and each control character escaped ("\n",
// "\t", "\u001b"): a name's own line feed starts no line of the message
// ("--tumor_sample \"XX\nError: forged\"" stays one line).
std::string quotedName(const std::string& name);

// The text between the quotes of such a value as it was given: each
// backslash dropped and the character after it kept.
std::string unescapedHeaderValue(const std::string& quoted);

// A path or URL as a message shows it: secrets redacted and every control
// character escaped, a line feed included (a message's own lines keep
// theirs, so a path's must not pass as one).
std::string shownPath(const std::string& path);

// A path as a word of a shell command that a message suggests ("Index it:
// samtools index NAME"): shownPath of it, put in single quotes (a quote of
// its own as '\'') when it holds a character a shell treats specially (a
// blank, ';', '$', '*', a quote ...), so that the command pasted names that
// file; a plain name (letters, digits, and "_-./+,:@%", '=' after the
// first) is shown as it is. A name holding a control character (a line
// feed, a tab) is put in $'...', each control character as "\xNN" and each
// quote and backslash behind a backslash: bash, zsh and ksh read it back as
// the name (an older POSIX sh, such as dash 0.5.12, does not).
std::string shownShellWord(const std::string& path);

#endif
