// The window rules that need no display: guide placement, the guide's address, navigation.
#include <gtest/gtest.h>

#include "window/shell.h"

namespace {

TEST(GuidePlacement, CentresOverTheLowerEdgeAndStopsAtZero) {
    struct Case {
        window::Point outer;
        window::Size frame;
        double scale;
        window::Point expected;
    };
    const Case cases[] = {
        {{100, 50}, {1120, 808}, 2, {940, 1346}},  // (100 + (2240 - 560) / 2, 50 + (1616 - 320))
        {{100, 50}, {1120, 808}, 1, {380, 538}},
        {{300, 40}, {500, 300}, 1, {300, 40}},      // narrower than 560 and lower than 320: its own corner
        {{300, 40}, {559, 900}, 1, {300, 620}},
        {{0, 0}, {561, 321}, 1, {0, 1}},            // (561 - 560) / 2 is 0 in integers
        {{10, 10}, {760.5, 560.25}, 1, {110, 250}}, // 760.5 rounds away from zero to 761, 560.25 down
        {{10, 10}, {760.4, 560.5}, 1.5, {300, 531}},// 1140.6 -> 1141, 840.75 -> 841
        {{-1600, 20}, {1120, 808}, 1, {-1320, 508}},// a screen left of the primary one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.outer.x << "," << c.outer.y << " " << c.frame.width << "x"
                                        << c.frame.height << " @" << c.scale);
        EXPECT_EQ(window::guide_position(c.outer, c.frame, c.scale), c.expected);
    }
}

TEST(GuideAddress, KeepsTheOriginAndTheSecret) {
    EXPECT_EQ(window::guide_url("http://127.0.0.1:47321"), "http://127.0.0.1:47321/access-handoff");
    EXPECT_EQ(window::guide_url("http://127.0.0.1:47321/"), "http://127.0.0.1:47321/access-handoff");
    EXPECT_EQ(window::guide_url("http://127.0.0.1:47325/?token=abc123"),
              "http://127.0.0.1:47325/access-handoff?token=abc123");
    EXPECT_EQ(window::guide_url("http://127.0.0.1:47325/?token=abc#top"),
              "http://127.0.0.1:47325/access-handoff?token=abc");
}

TEST(Navigation, StaysOnTheServiceAndSendsOtherAddressesOut) {
    using enum window::Navigation;
    const std::string service = "http://127.0.0.1:47321/?token=s3cret";
    struct Case {
        const char* target;
        window::Navigation expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:47321/", Stay},
        {"http://127.0.0.1:47321/access-handoff?token=s3cret", Stay},
        {"HTTP://127.0.0.1:47321/api/overview", Stay},
        {"http://127.0.0.1:47322/", OpenOutside},  // another port is another program
        {"http://localhost:47321/", OpenOutside},
        {"https://docs.example.com/page", OpenOutside},
        {"http://127.0.0.1:47321@evil.example/", OpenOutside},  // credentials, not the host
        {"file:///etc/passwd", Refuse},
        {"javascript:alert(1)", Refuse},
        {"about:blank", Refuse},
        {"mailto:someone@example.com", Refuse},
        {"ftp://example.com/", Refuse},
        {"", Refuse},
        {"not a url", Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(window::navigation_for(service, c.target), c.expected);
    }
}

}  // namespace
