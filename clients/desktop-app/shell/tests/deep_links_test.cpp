/*
 * Tests the deep-link helpers. is_absolute_url decides what counts as a URL, app_links filters
 * launch arguments by scheme and size, and parse_url_list reads event payloads. DeepLinks holds
 * the current links and pushes new ones to the page and to subscribers. A second launch's
 * arguments are filtered the same way as the first; when they contain links of the scheme, those
 * links replace the current ones and go out once as a JSON array.
 */
#include "clients/desktop-app/shell/deep_links.hpp"

#include <gtest/gtest.h>

namespace velmara::shell {
namespace {

TEST(DeepLinks, AnAbsoluteUrlHasASchemeAndNoControlsSpacesOrBrokenText) {
    struct Case {
        std::string text;
        bool absolute;
    };
    // A scheme starts with a letter and ends at a colon. The text may hold no spaces, control
    // characters or invalid UTF-8 bytes. https needs "//" followed by a host, so the last four
    // rows fail, while an empty rest after a custom scheme still passes.
    const Case cases[] = {
        {"velmara:dial?to=%2B15551234567", true},
        {"velmara://dial?to=1", true},
        {"VELMARA:dial", true},
        {"https://example.com/x", true},
        {"https://user@example.com", true},
        {"mailto:a@example.com", true},
        {"velmara:", true},
        {"velmara:dial?to=\xC3\xA9", true},
        {"", false},
        {"dial?to=1", false},
        {":dial", false},
        {"1velmara:dial", false},
        {"vel mara:dial", false},
        {"-velmara:dial", false},
        {"/home/user/file", false},
        {"--flag=velmara:dial", false},
        {"velmara:dial?to=1 2", false},
        {"velmara:dial\n", false},
        {"velmara:dial\x7F", false},
        {"velmara:dial\xFF", false},
        {"https:example.com", false},
        {"https://", false},
        {"https:///path", false},
        {"https://:443", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_absolute_url(c.text), c.absolute) << testing::PrintToString(c.text);
}

TEST(DeepLinks, OnlyBoundedLinksOfTheSchemePassFromTheArguments) {
    // 16 is the length of "velmara:dial?to=", so long_link is exactly max_link_bytes long, and one
    // more byte drops it.
    const std::string long_link = "velmara:dial?to=" + std::string(max_link_bytes - 16, '1');
    ASSERT_EQ(long_link.size(), max_link_bytes);
    const std::vector<std::string> arguments = {"--flag",       "velmara:dial?to=1", "VELMARA://dial?to=2",
                                                "https://x",    "velmara:",          "velmara-staging:dial",
                                                "/tmp/velmara:dial", long_link,      long_link + "1",
                                                "-platform",    "velmara:dial to"};
    // Kept, in argument order: links of the scheme in any letter case, up to max_link_bytes.
    // Dropped: flags, other schemes (including one that shares the prefix), paths, links with
    // spaces, and the bare "velmara:", even though is_absolute_url accepts it.
    EXPECT_EQ(app_links(arguments, "velmara"),
              (std::vector<std::string>{"velmara:dial?to=1", "VELMARA://dial?to=2", long_link}));
}

TEST(DeepLinks, AnEventPayloadIsAnArrayOfAbsoluteUrls) {
    EXPECT_EQ(parse_url_list("[\"velmara:dial?to=1\",\"https://x.test/\"]"),
              (std::vector<std::string>{"velmara:dial?to=1", "https://x.test/"}));
    EXPECT_EQ(parse_url_list("[]"), std::vector<std::string>{});
    // Anything but a JSON array of strings that are all absolute URLs gives an empty optional.
    // That includes a truncated array and one bad element among good ones.
    for (const char* bad : {"", "{}", "\"velmara:dial\"", "[1]", "[\"velmara:dial\",\"not a url\"]", "[\"dial\"]",
                            "[\"velmara:dial\"", "null"})
        EXPECT_FALSE(parse_url_list(bad)) << bad;
}

TEST(DeepLinks, ASecondLaunchsLinksBecomeCurrentAndGoToThePageAndTheSubscribers) {
    // Constructor arguments are filtered as at launch, and the links among them become current.
    DeepLinks links("velmara", {"--x", "velmara:dial?to=1"});
    EXPECT_EQ(links.current(), std::vector<std::string>{"velmara:dial?to=1"});
    std::vector<std::pair<std::string, std::string>> page;
    std::vector<std::string> heard;
    links.set_page_emitter([&](std::string event, std::string payload) { page.emplace_back(event, payload); });
    links.subscribe([&](const std::string& payload) { heard.push_back(payload); });

    // Arguments with no app link neither replace the current links nor emit anything.
    links.handle_arguments({"/etc/passwd", "--no-sandbox"});
    EXPECT_TRUE(page.empty());
    EXPECT_EQ(links.current(), std::vector<std::string>{"velmara:dial?to=1"});

    // The new links replace the old ones entirely. The payload is a JSON array in argument order,
    // sent to the page under deep-link:new-url and to each subscriber.
    links.handle_arguments({"velmara:dial?to=%2B15551234567", "x", "velmara:dial?to=2"});
    const std::string payload = "[\"velmara:dial?to=%2B15551234567\",\"velmara:dial?to=2\"]";
    EXPECT_EQ(page, (std::vector<std::pair<std::string, std::string>>{{"deep-link:new-url", payload}}));
    EXPECT_EQ(heard, std::vector<std::string>{payload});
    EXPECT_EQ(links.current(), (std::vector<std::string>{"velmara:dial?to=%2B15551234567", "velmara:dial?to=2"}));
}

}  // namespace
}  // namespace velmara::shell
