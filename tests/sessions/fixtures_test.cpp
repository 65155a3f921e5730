// The readers against real and publisher-made transcripts of the four tools (read in place,
// copied only into throw-away homes). Skipped when the sample folder is absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helpers.h"
#include "sessions/index.h"
#include "sessions/search.h"

namespace {

using namespace sessions;
namespace fs = std::filesystem;
using testing_support::FixtureHome;

// The root comes from a compile definition. Every test below reads from here and copies files only
// out of it.
const fs::path kSamples = fs::path(CORVANE_FIXTURES_DIR) / "sessions";

// The do-while(false) makes the macro act as one statement. GTEST_SKIP returns from the test body,
// so nothing after it runs when the folder is missing.
#define SKIP_WITHOUT_SAMPLES()                                                             \
    do {                                                                                   \
        if (!fs::is_directory(kSamples)) {                                                  \
            GTEST_SKIP() << "no session samples at " << kSamples;                          \
        }                                                                                  \
    } while (false)

fs::path sample(const std::string& relative) { return kSamples / relative; }

TEST(SessionSamples, EveryTranscriptReadsCleanly) {
    SKIP_WITHOUT_SAMPLES();
    int files = 0;
    // Walks every subfolder. Only regular files ending in .jsonl are counted and read; all other
    // entries are passed by.
    for (const auto& entry : fs::recursive_directory_iterator(kSamples)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
        SCOPED_TRACE(entry.path().string());
        ++files;
        // Each message must be a user or assistant turn with text left after cleaning: no tags, no
        // environment context, and never the same role and text twice in a row.
        auto messages = file_messages(entry.path());
        ASSERT_TRUE(messages) << messages.error();
        EXPECT_LE(messages->size(), kMessageLimit);
        for (std::size_t i = 0; i < messages->size(); ++i) {
            const auto& m = (*messages)[i];
            EXPECT_TRUE(m.role == "user" || m.role == "assistant");
            EXPECT_FALSE(m.text.empty());
            EXPECT_EQ(m.text.find('<'), std::string::npos);
            EXPECT_EQ(m.text.find("environment_context"), std::string::npos);
            if (i > 0) {
                EXPECT_FALSE(m.role == (*messages)[i - 1].role && m.text == (*messages)[i - 1].text);
            }
        }
        // Every sample is summarised as a Claude session, whatever folder it sits in. Its turn
        // count must equal what file_user_turn_count reports for the same file.
        const SessionHit hit = summarize(model::Tool::Claude, entry.path(), {});
        EXPECT_FALSE(hit.title.empty());
        EXPECT_GT(hit.bytes, 0u);
        auto turns = file_user_turn_count(entry.path());
        ASSERT_TRUE(turns);
        EXPECT_EQ(hit.turn_count, *turns);
    }
    // More than 20 files guards against a walk that quietly finds almost nothing.
    EXPECT_GT(files, 20);
}

TEST(SessionSamples, ToolShapes) {
    SKIP_WITHOUT_SAMPLES();
    // Claude Code 2.1: the project comes from "cwd", the title from the first real prompt.
    const auto claude = sample("claude/marot-spotter/test/fixtures/transcripts/short.jsonl");
    const SessionHit hit = summarize(model::Tool::Claude, claude, {});
    EXPECT_EQ(hit.project, "spotter");
    EXPECT_NE(hit.title, "Untitled session");

    // Codex: messages under "payload"; the environment context is no message.
    const auto codex = sample("codex/agent-history/tests/fixtures/v1/codex_golden.jsonl");
    auto codex_messages = file_messages(codex);
    ASSERT_TRUE(codex_messages);
    ASSERT_FALSE(codex_messages->empty());
    EXPECT_EQ(codex_messages->front(),
              (SessionMessage{"user", "List the files in the current directory", 1735981202}));
    EXPECT_EQ(summarize(model::Tool::Codex, codex, {}).project, "codex-project");

    // Cursor: the prompt sits in <user_query> tags and lines carry no time.
    const auto cursor = sample("cursor/agent-sessions/AgentSessionsTests/Fixtures/Cursor/test-session.jsonl");
    auto cursor_messages = file_messages(cursor);
    ASSERT_TRUE(cursor_messages);
    ASSERT_FALSE(cursor_messages->empty());
    EXPECT_EQ(cursor_messages->front(), (SessionMessage{"user", "run ls command", 0}));

    // Trimmed time stamps are not RFC 3339: those messages have time 0, the file still reads.
    auto composite = file_messages(sample("claude/agent-sessions/Resources/Fixtures/stage0/agents/claude/small.jsonl"));
    ASSERT_TRUE(composite);
    EXPECT_FALSE(composite->empty());
}

TEST(SessionSamples, SearchAHomeOfSamples) {
    SKIP_WITHOUT_SAMPLES();
    FixtureHome home;
    // Copies one sample into the throw-away home under the layout each tool's reader looks in. It
    // creates the folders first and returns the new path.
    const auto place = [&](const std::string& from, const std::string& to) {
        const auto target = home.root() / to;
        fs::create_directories(target.parent_path());
        fs::copy_file(sample(from), target);
        return target;
    };
    place("claude/marot-spotter/test/fixtures/transcripts/short.jsonl",
          ".claude/projects/-home-marco-projects-spotter/55604662.jsonl");
    const auto codex = place("codex/agent-history/tests/fixtures/v1/codex_golden.jsonl",
                             ".codex/sessions/2025/01/04/rollout-2025-01-04-golden.jsonl");
    // The Codex history file is placed beside the sessions folder too, so the search meets it
    // alongside the rollouts.
    place("codex/agent-history/tests/fixtures/telemetry/codex_history.jsonl", ".codex/history.jsonl");
    place("cursor/agent-sessions/AgentSessionsTests/Fixtures/Cursor/test-session.jsonl",
          ".cursor/projects/Users-ana-demo/agent-transcripts/u1/u1.jsonl");
    // OpenCode is asked for although the home holds no database for it, so a missing tool store
    // must not stop the search.
    const model::Tool all[] = {model::Tool::Claude, model::Tool::Codex, model::Tool::OpenCode, model::Tool::Cursor};

    const auto exact = search(home.paths(), "current directory", all);
    ASSERT_FALSE(exact.empty());
    // The Codex rollout holds "List the files in the current directory", so the exact search must
    // return it among its hits.
    EXPECT_TRUE(std::any_of(exact.begin(), exact.end(), [&](const SessionHit& h) { return h.path == codex.string(); }));
    for (const auto& h : exact) EXPECT_LE(h.snippets.size(), kExcerptLimit);

    // The query shares most of its words with that Codex prompt. So at least three placed
    // transcripts must be indexed, and the Codex file must rank first with a single excerpt.
    auto vector = vector_search(home.paths(), "list the files in the directory", all);
    ASSERT_TRUE(vector) << vector.error();
    EXPECT_GE(vector->indexed, 3u);
    ASSERT_FALSE(vector->hits.empty());
    EXPECT_EQ(vector->hits.front().path, codex.string());
    EXPECT_EQ(vector->hits.front().snippets.size(), 1u);
}

}  // namespace
