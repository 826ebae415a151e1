/*
 * Checks is_valid_utf8 and utf8_lossy together: well-formed text is kept byte for byte, and each
 * rejected run of bytes becomes one replacement sequence.
 */
#include "core/common/utf8.hpp"

#include <gtest/gtest.h>

namespace velmara {
namespace {

// Overlong forms, surrogates and values past the range fail at the lead or second byte, so each
// byte gets its own replacement. A truncated prefix that is valid so far counts as a single
// subpart.
TEST(Utf8, ValidTextIsKeptAndEachMaximalIllFormedSubpartBecomesOneReplacement) {
    struct Case {
        std::string text;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x9E", true, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x9E"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong: two bytes, two replacements
        {"\xE0\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82", false, "\xEF\xBF\xBD"},                          // truncated: one maximal subpart
        {"\xF0\x9F\x93" "x", false, "\xEF\xBF\xBDx"},
        {"\x80", false, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.lossy;
        EXPECT_EQ(utf8_lossy(c.text), c.lossy);
    }
}

}  // namespace
}  // namespace velmara
