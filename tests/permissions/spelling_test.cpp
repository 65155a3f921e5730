// One rule in each tool's spelling, both ways: what a copy writes, and what reading that text
// back gives, so the page can show the copies as one rule.
#include "permissions/spelling.h"

#include <gtest/gtest.h>

using permissions::Family;
using permissions::Meaning;
using model::Tool;

namespace {

// A tool's spelling, or its reason for having none (the text of a skipped action).
std::string cursor_of(const Meaning& m) {
    auto s = permissions::cursor_spelling(m);
    return s ? *s : "skip: " + s.error();
}

std::string opencode_of(const Meaning& m) {
    auto s = permissions::opencode_spelling(m);
    return s ? s->key + " | " + s->pattern : "skip: " + s.error();
}

std::string claude_of(const std::optional<Meaning>& m) {
    if (!m) return "(not a rule there)";
    auto s = permissions::claude_spelling(*m);
    return s ? *s : "native " + m->first;
}

TEST(RuleSpelling, EachToolBothWays) {
    struct Case {
        const char* claude;    // as the user wrote it for Claude Code
        const char* key;       // Claude Code's spelling the page groups by
        const char* cursor;    // Cursor's spelling, or why it has none
        const char* opencode;  // OpenCode's key | pattern, or why it has none
        const char* back = nullptr;  // what the other tools' spellings read as, when not `key`
    } cases[] = {
        {"Bash(git status)", "Bash(git status)", "Shell(git:status)", "bash | git status"},
        {"Bash(npm run test:*)", "Bash(npm run test *)", "Shell(npm:run test *)", "bash | npm run test *"},
        {"Bash(npm run test *)", "Bash(npm run test *)", "Shell(npm:run test *)", "bash | npm run test *"},
        {"Bash(git *)", "Bash(git *)", "Shell(git)", "bash | git *"},
        {"Bash(git * main)", "Bash(git * main)", "Shell(git:* main)", "bash | git * main"},
        {"Bash", "Bash", "Shell(*)", "bash | *"},
        {"Bash(*)", "Bash", "Shell(*)", "bash | *"},
        {"Bash(ls)", "Bash(ls)", "skip: Cursor cannot limit a command to no arguments, so this rule was not copied there.",
         "bash | ls"},
        {"Bash(ls*)", "Bash(ls*)",
         "skip: Cursor matches the first word of a command on its own, so this rule was not copied there.", "bash | ls*"},
        {"Bash(* --version)", "Bash(* --version)",
         "skip: Cursor matches the first word of a command on its own, so this rule was not copied there.",
         "bash | * --version"},
        {"Bash(echo a?b)", "Bash(echo a?b)",
         "skip: Cursor reads ? and \\ in commands differently, so this rule was not copied there.",
         "skip: OpenCode reads ? and \\ in commands differently, so this rule was not copied there."},
        {"Read", "Read", "Read(**)", "read | *"},
        {"Read(**)", "Read", "Read(**)", "read | *"},
        {"Read(./.env)", "Read(.env)", "Read(.env)",
         "skip: OpenCode matches file paths differently, so this rule was not copied there."},
        {"Read(//etc/passwd)", "Read(//etc/passwd)", "Read(/etc/passwd)",
         "skip: OpenCode matches file paths differently, so this rule was not copied there."},
        {"Read(~/.ssh/**)", "Read(~/.ssh/**)", "skip: Cursor has no paths from the home folder, so this rule was not copied there.",
         "skip: OpenCode matches file paths differently, so this rule was not copied there."},
        {"Edit", "Edit", "Write(**)", "edit | *"},
        {"Write", "Write", "Write(**)", "edit | *", "Edit"},
        {"Edit(src/**)", "Edit(src/**)", "Write(src/**)",
         "skip: OpenCode matches file paths differently, so this rule was not copied there."},
        {"WebFetch", "WebFetch", "WebFetch(*)", "webfetch | *"},
        {"WebFetch(domain:docs.github.com)", "WebFetch(domain:docs.github.com)", "WebFetch(docs.github.com)",
         "skip: OpenCode matches web fetches by their full address, so this rule was not copied there."},
        {"WebSearch", "WebSearch", "skip: Cursor has no rule for web searches, so this rule was not copied there.",
         "websearch | *"},
        {"mcp__github__create_issue", "mcp__github__create_issue", "Mcp(github:create_issue)",
         "skip: OpenCode names MCP tools differently, so this rule was not copied there."},
        {"mcp__github", "mcp__github", "Mcp(github:*)",
         "skip: OpenCode names MCP tools differently, so this rule was not copied there."},
        {"mcp__github__*", "mcp__github", "Mcp(github:*)",
         "skip: OpenCode names MCP tools differently, so this rule was not copied there."},
        {"Agent(Explore)", "Agent(Explore)", "skip: Cursor has no rule like this, so it was not copied there.",
         "skip: OpenCode has no rule like this, so it was not copied there."},
        {"bash(LS)", "bash(LS)", "skip: Cursor has no rule like this, so it was not copied there.",
         "skip: OpenCode has no rule like this, so it was not copied there."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claude);
        const Meaning m = permissions::read_any(c.claude);
        EXPECT_EQ(permissions::rule_key(c.claude), c.key);
        EXPECT_EQ(cursor_of(m), c.cursor);
        EXPECT_EQ(opencode_of(m), c.opencode);
        const std::string back = c.back ? c.back : c.key;
        if (auto cursor = permissions::cursor_spelling(m)) {
            EXPECT_EQ(claude_of(permissions::read_cursor(*cursor)), back);
        }
        if (auto map = permissions::opencode_spelling(m)) {
            EXPECT_EQ(claude_of(permissions::read_opencode(map->key, map->pattern)), back);
        }
    }
}

// Texts only one tool has, and texts a tool does not read at all.
TEST(RuleSpelling, ReadingTheOtherTools) {
    struct Cursor {
        const char* text;
        const char* claude;
    } cursor[] = {
        {"Shell(curl:*)", "Bash(curl *)"},
        {"Shell(**)", "Bash"},
        {"Mcp(github, create_issue)", "mcp__github__create_issue"},
        {"Read(./src/**)", "Read(src/**)"},
        {"Shell(git*)", "native Shell(git*)"},     // Cursor's own: kept as written
        {"Mcp(*:search)", "native Mcp(*:search)"},
        {"Bash(ls)", "(not a rule there)"},        // Claude Code's spelling: Cursor ignores it
        {"Shell", "(not a rule there)"},
    };
    for (const auto& c : cursor) EXPECT_EQ(claude_of(permissions::read_cursor(c.text)), c.claude) << c.text;

    struct OpenCode {
        const char* key;
        const char* pattern;
        const char* claude;
    } opencode[] = {
        {"bash", "*", "Bash"},        {"bash", "git status", "Bash(git status)"},
        {"edit", "*", "Edit"},        {"webfetch", "*", "WebFetch"},
        {"bash", "ls ?", "(not a rule there)"},  // "?" is one character in OpenCode, literal in Claude Code
        {"bash", "npm:*", "(not a rule there)"},
        {"read", "*.env", "(not a rule there)"},
        {"task", "*", "(not a rule there)"},
    };
    for (const auto& c : opencode) EXPECT_EQ(claude_of(permissions::read_opencode(c.key, c.pattern)), c.claude) << c.key;

    // What the page sends back is read in whichever spelling it comes.
    EXPECT_EQ(permissions::read_any("Shell(git:status)"), (Meaning{.family = Family::Command, .first = "git status"}));
    EXPECT_EQ(permissions::read_any("webfetch"), (Meaning{.family = Family::AllFetches}));
    EXPECT_EQ(permissions::read_any("task"), (Meaning{.family = Family::Native, .first = "task", .owner = Tool::OpenCode}));
    EXPECT_EQ(permissions::read_any("Shell(git*)"),
              (Meaning{.family = Family::Native, .first = "Shell(git*)", .owner = Tool::Cursor}));
    EXPECT_EQ(permissions::claude_spelling(permissions::read_any("task")).error(),
              "Claude Code has no rule like this, so it was not copied there.");
}

TEST(RuleSpelling, OpenCodePatternsThatShareACommand) {
    struct Case {
        const char* a;
        const char* b;
        bool overlap;
    } cases[] = {
        {"git status", "git *", true},   {"git status", "npm *", false},       {"npm run test *", "npm run test", true},
        {"ls *", "lsof", false},         {"*", "rm -rf /", true},              {"git * main", "git push main", true},
        {"a?c", "abc", true},            {"git push", "git pull", false},      {"git *", "g*t status", true},
        {"bash", "*", true},             {"bash", "edit", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(permissions::patterns_overlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
        EXPECT_EQ(permissions::patterns_overlap(c.b, c.a), c.overlap) << c.b << " / " << c.a;
    }
}

TEST(RuleSpelling, ControlCharacters) {
    for (const char* text : {"Bash(ls)\x1b[2J", "Bash(ls\nrm -rf /)", "Bash(\x07)", "Read(\x7f)", "Bash(ls \xc2\x9b" "31m)", "a\tb"})
        EXPECT_TRUE(permissions::has_control_characters(text)) << text;
    for (const char* text : {"Bash(ls)", "Read(caf\xc3\xa9)", "Bash(echo \xe2\x80\x94)"})
        EXPECT_FALSE(permissions::has_control_characters(text)) << text;
}

}  // namespace
