// One size format for the page, the banner and the history.
#include <gtest/gtest.h>

#include "model/size_text.h"

TEST(SizeText, MatchesThePagesFormat) {
    const std::vector<std::pair<std::uint64_t, const char*>> cases = {
        {0, "0 B"},          {812, "812 B"},        {1023, "1023 B"},           {1024, "1.0 KB"},
        {2048, "2.0 KB"},    {10239, "10.0 KB"},    {10240, "10 KB"},           {2'500'000, "2.4 MB"},
        {1ull << 30, "1.0 GB"}, {31ull << 30, "31 GB"}, {5ull << 40, "5.0 TB"}, {5000ull << 40, "5000 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(model::size_text(bytes), text) << bytes;
}
