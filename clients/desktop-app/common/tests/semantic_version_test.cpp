/*
 * Tests parsing, printing and precedence of semantic versions. Accepted texts are checked field by
 * field, and a list of texts that must be rejected follows. A round trip checks that to_string
 * gives the parsed text back. A parameterised suite checks each ordered pair in both directions,
 * and a last test checks that build metadata leaves the order equal while == still tells the
 * versions apart.
 */
#include "clients/desktop-app/common/semantic_version.hpp"

#include <gtest/gtest.h>

namespace velmara::desktop {
namespace {

TEST(SemanticVersionText, ParsesOnlySemanticVersions) {
    EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+build.5"), (SemanticVersion{1, 2, 3, "rc.1", "build.5"}));
    EXPECT_EQ(parse_semantic_version("0.34.0"), (SemanticVersion{0, 34, 0, "", ""}));
    EXPECT_EQ(parse_semantic_version("1.0.0+001"), (SemanticVersion{1, 0, 0, "", "001"}));  // build may lead with 0
    // Pre-release identifiers that are not all digits may lead with 0 and may contain '-'.
    EXPECT_EQ(parse_semantic_version("1.0.0-0a.x-y"), (SemanticVersion{1, 0, 0, "0a.x-y", ""}));
    // Each text breaks one rule: missing or extra numbers, leading zeros, empty parts or suffixes,
    // stray or surrounding characters, a second '+', or a major number too large for unsigned.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.x", "1.2.3-", "1.2.3+",
                            "1..3", "-1.2.3", "1.2.3-a..b", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3-01", "1.2.3-a_b",
                            "1.2.3+a+b", "4294967296.0.0", "1.2.3-\xC3\xA9"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(SemanticVersionText, WritesTheVersionBack) {
    for (const char* text : {"0.34.0", "1.2.3-rc.1", "1.2.3+b.7", "10.20.30-alpha.1+exp.sha.5114f85"})
        EXPECT_EQ(to_string(*parse_semantic_version(text)), text);
}

struct Ordered {
    const char* lower;
    const char* higher;
};
// Lets gtest name a failing case as "lower < higher" instead of printing the struct's raw bytes.
void PrintTo(const Ordered& pair, std::ostream* out) { *out << pair.lower << " < " << pair.higher; }

// Each pair in precedence order; most come from the semver.org precedence examples.
class VersionPrecedence : public testing::TestWithParam<Ordered> {};

TEST_P(VersionPrecedence, RanksTheFirstBelowTheSecond) {
    const auto lower = parse_semantic_version(GetParam().lower);
    const auto higher = parse_semantic_version(GetParam().higher);
    ASSERT_TRUE(lower && higher);
    // Checking both directions means each pair must be strictly ordered both ways, not merely give
    // less once.
    EXPECT_EQ(compare_versions(*lower, *higher), std::strong_ordering::less);
    EXPECT_EQ(compare_versions(*higher, *lower), std::strong_ordering::greater);
}

// The twenty-digit pair passes only because same-length numeric identifiers compare as text, and
// the last pair checks the top of the major's range.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionPrecedence,
    testing::Values(Ordered{"0.34.0", "0.35.0"}, Ordered{"0.34.0", "0.34.1"}, Ordered{"0.34.9", "0.35.0"},
                    Ordered{"0.9.0", "0.10.0"}, Ordered{"0.99.99", "1.0.0"}, Ordered{"1.0.0", "2.0.0"},
                    Ordered{"2.0.0", "2.1.0"}, Ordered{"2.1.0", "2.1.1"}, Ordered{"1.0.0-alpha", "1.0.0"},
                    Ordered{"1.0.0-alpha", "1.0.0-alpha.1"}, Ordered{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                    Ordered{"1.0.0-alpha.beta", "1.0.0-beta"}, Ordered{"1.0.0-beta", "1.0.0-beta.2"},
                    Ordered{"1.0.0-beta.2", "1.0.0-beta.11"}, Ordered{"1.0.0-beta.11", "1.0.0-rc.1"},
                    Ordered{"1.0.0-rc.1", "1.0.0"}, Ordered{"0.35.0-rc.1", "0.35.0"},
                    Ordered{"0.34.0", "0.35.0-rc.1"}, Ordered{"1.0.0-9", "1.0.0-10"},
                    Ordered{"1.0.0-99999999999999999998", "1.0.0-99999999999999999999"},
                    Ordered{"1.0.0-999", "1.0.0-a"}, Ordered{"1.0.0-A", "1.0.0-a"}, Ordered{"1.0.0-a.b", "1.0.0-a-b"},
                    Ordered{"4294967294.0.0", "4294967295.0.0"}));

TEST(VersionPrecedence, IgnoresBuildMetadata) {
    const auto a = *parse_semantic_version("1.0.0+build.1");
    const auto b = *parse_semantic_version("1.0.0+build.2");
    EXPECT_EQ(compare_versions(a, b), std::strong_ordering::equal);
    // Equivalent under compare_versions yet unequal under the defaulted ==, which compares build
    // as well.
    EXPECT_FALSE(a == b);
    EXPECT_EQ(compare_versions(*parse_semantic_version("1.0.0-rc.1+x"), *parse_semantic_version("1.0.0-rc.1")),
              std::strong_ordering::equal);
}

}  // namespace
}  // namespace velmara::desktop
