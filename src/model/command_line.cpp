#include "model/command_line.h"

#include <optional>

namespace model {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "NAME=value" with a name a shell takes for a variable.
std::optional<std::pair<std::string, std::string>> assignment(const std::string& word, bool quoted_name) {
    const auto eq = word.find('=');
    if (quoted_name || eq == std::string::npos || eq == 0) return std::nullopt;
    for (std::size_t i = 0; i < eq; ++i) {
        const char c = word[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return std::nullopt;
    }
    return std::pair{word.substr(0, eq), word.substr(eq + 1)};
}

}  // namespace

std::expected<CommandLine, std::string> split_command_line(std::string_view line) {
    struct Word {
        std::string text;
        bool quoted_before_eq = false;  // a quote or escape came before the first "=": no assignment
    };
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size()) break;
        Word word;
        bool seen_eq = false;
        while (i < line.size() && !is_blank(line[i])) {
            const char c = line[i];
            if (c == '\'') {
                const auto end = line.find('\'', i + 1);
                if (end == std::string_view::npos)
                    return std::unexpected(std::string("The command has a ' without its closing '. Close the quote or remove it."));
                if (!seen_eq) word.quoted_before_eq = true;
                word.text.append(line.substr(i + 1, end - i - 1));
                i = end + 1;
            } else if (c == '"') {
                if (!seen_eq) word.quoted_before_eq = true;
                ++i;
                bool closed = false;
                while (i < line.size()) {
                    const char d = line[i];
                    if (d == '"') {
                        closed = true;
                        ++i;
                        break;
                    }
                    if (d == '\\' && i + 1 < line.size()) {
                        const char next = line[i + 1];
                        if (next == '"' || next == '\\' || next == '$' || next == '`') {
                            word.text.push_back(next);
                            i += 2;
                            continue;
                        }
                        if (next == '\n') {
                            i += 2;
                            continue;
                        }
                    }
                    word.text.push_back(d);
                    ++i;
                }
                if (!closed)
                    return std::unexpected(std::string("The command has a \" without its closing \". Close the quote or remove it."));
            } else if (c == '\\') {
                if (i + 1 >= line.size())
                    return std::unexpected(std::string("The command ends with a \\ that escapes nothing. Remove it."));
                if (!seen_eq) word.quoted_before_eq = true;
                if (line[i + 1] != '\n') word.text.push_back(line[i + 1]);
                i += 2;
            } else if (c == '|' || c == '&' || c == ';' || c == '<' || c == '>' || c == '`' ||
                       (c == '$' && i + 1 < line.size() && line[i + 1] == '(')) {
                // Started without a shell, these would reach the program as plain arguments.
                return std::unexpected("The command uses the shell's " + std::string(c == '$' ? "$(" : std::string(1, c)) +
                                       ", but servers are started without a shell. Put the whole line in a script and "
                                       "give the script's path as the command.");
            } else {
                if (c == '=') seen_eq = true;
                word.text.push_back(c);
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
    CommandLine out;
    std::size_t at = 0;
    for (; at < words.size(); ++at) {
        auto set = assignment(words[at].text, words[at].quoted_before_eq);
        if (!set) break;
        out.env[set->first] = set->second;
    }
    if (at >= words.size()) return std::unexpected(std::string("The command line names no program to start."));
    out.program = std::move(words[at].text);
    for (++at; at < words.size(); ++at) out.args.push_back(std::move(words[at].text));
    return out;
}

}  // namespace model
