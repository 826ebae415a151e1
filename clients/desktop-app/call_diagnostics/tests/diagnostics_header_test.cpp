/*
 * Tests the strict header reader, case by case, against an expected directory or a refusal. It
 * also tests the name rule applied after reading. The reader accepts any unescaped string, so a
 * name such as a/b passes here and is refused later by is_valid_name.
 */
#include "clients/desktop-app/call_diagnostics/diagnostics_header.hpp"

#include <gtest/gtest.h>

#include "clients/desktop-app/call_diagnostics/diagnostics_bundle.hpp"

namespace velmara::call_diagnostics {
namespace {

using Files = std::vector<DiagnosticsFile>;

// The cases cover both record forms: objects with keys in any order, positional arrays, and the
// two mixed in one header. They test the limits of sizes: 2^64 - 1 is accepted, while one more,
// fractions, exponents, signs, -0 and leading zeros are refused. They also cover text outside
// JSON's rules: a byte-order mark, trailing content, a form feed after the value, a lone
// surrogate, a raw tab inside a string and a truncated UTF-8 sequence.
TEST(DiagnosticsHeader, ReadsObjectAndArrayFormsStrictly) {
    // The last two cases nest 200 arrays, once on their own and once inside an unknown key, and
    // both are refused, so an unknown key's value falls under the same nesting refusal as the
    // rest.
    struct Case {
        std::string text;
        // nullopt marks a text the reader must refuse.
        std::optional<DiagnosticsDirectory> expected;
    } cases[] = {
        {R"({"folder":"f","files":[{"name":"a","size":1},{"size":2,"name":"b"}]})",
         DiagnosticsDirectory{"f", Files{{"a", 1}, {"b", 2}}}},
        {R"({"files":[],"folder":"f"})", DiagnosticsDirectory{"f", {}}},
        {R"(["f",[["a",1],{"name":"b","size":0}]])", DiagnosticsDirectory{"f", Files{{"a", 1}, {"b", 0}}}},
        {" \t\r\n{\"folder\" : \"f\" , \"files\" : [ ] }\n ", DiagnosticsDirectory{"f", {}}},
        // Unknown keys are skipped whatever their value, also repeated.
        {R"({"note":{"deep":[1,-2.5e+3,true,null,"x\"y",{}]},"folder":"f","note":0,"files":[{"name":"a","extra":[],"size":18446744073709551615}]})",
         DiagnosticsDirectory{"f", Files{{"a", 18446744073709551615u}}}},
        // Escapes are read, keys included; names are judged later, after unescaping.
        {R"({"fol\u0064er":"a\u002fb","files":[{"name":"\ud83d\udcde\t","size":0}]})",
         DiagnosticsDirectory{"a/b", Files{{"\xF0\x9F\x93\x9E\t", 0}}}},
        // Not a header.
        {"", std::nullopt},
        {"\xEF\xBB\xBF{\"folder\":\"f\",\"files\":[]}", std::nullopt},  // a byte-order mark
        {R"({"folder":"f","files":[]} x)", std::nullopt},
        {R"({"folder":"f","files":[]}{})", std::nullopt},
        {"{\"folder\":\"f\",\"files\":[]}\f", std::nullopt},
        {R"({"folder":"f","files":[],"folder":"g"})", std::nullopt},
        {R"({"folder":"f"})", std::nullopt},
        {R"({"files":[]})", std::nullopt},
        {R"({"folder":"f","files":[{"name":"a"}]})", std::nullopt},
        {R"({"folder":"f","files":[{"name":"a","size":1,"size":1}]})", std::nullopt},
        {R"({"folder":"f","files":[{"name":"a","size":1e3}]})", std::nullopt},
        {R"({"folder":"f","files":[{"name":"a","size":1.0}]})", std::nullopt},
        {R"({"folder":"f","files":[{"name":"a","size":18446744073709551616}]})", std::nullopt},
        {R"({"folder":"f","files":[{"name":"a","size":-1}]})", std::nullopt},
        {R"({"folder":"f","files":[{"name":"a","size":-0}]})", std::nullopt},
        {R"({"folder":"f","files":[{"name":"a","size":01}]})", std::nullopt},
        {R"({"folder":"f","files":[{"name":"a","size":"1"}]})", std::nullopt},
        {R"({"folder":null,"files":[]})", std::nullopt},
        {R"({"folder":"f","files":{}})", std::nullopt},
        {R"(["f"])", std::nullopt},
        {R"(["f",[],"extra"])", std::nullopt},
        {R"(["f",[["a",1,2]]])", std::nullopt},
        {R"({"folder":"f","files":[],})", std::nullopt},
        {R"({"folder":"f","files":[,]})", std::nullopt},
        {R"({"folder":"\ud800","files":[]})", std::nullopt},   // a lone surrogate
        {R"({"folder":"\x","files":[]})", std::nullopt},
        {"{\"folder\":\"a\tb\",\"files\":[]}", std::nullopt},      // a raw control character
        {"{\"folder\":\"\xC3\",\"files\":[]}", std::nullopt},      // not UTF-8
        {R"({"note":tru,"folder":"f","files":[]})", std::nullopt},
        {R"({"note":01,"folder":"f","files":[]})", std::nullopt},
        {std::string(200, '[') + std::string(200, ']'), std::nullopt},
        {"{\"note\":" + std::string(200, '[') + std::string(200, ']') + ",\"folder\":\"f\",\"files\":[]}", std::nullopt},
    };
    // Two optionals compare equal only when both are empty or both hold equal directories, so each
    // case checks acceptance and content together. The text is printed on failure.
    for (const auto& c : cases) EXPECT_EQ(read_diagnostics_header(c.text), c.expected) << c.text;
}

// Names are 1 to 200 bytes long, and 201 is refused. A single dot and a double dot are refused,
// but three dots and a leading dot are not. A slash, backslash, colon, space, any byte above ASCII
// or an embedded NUL each fails. The NUL case needs the three-argument constructor, because a C
// string would stop at that byte.
TEST(DiagnosticsHeader, NamesAreOneTo200SafeBytesAndNeverDotOrDotDot) {
    for (const std::string& good : std::vector<std::string>{"stats.json", "...", ".hidden", "2024-05-01T10-00-00-000Z-call-1", "a_b-c.D9",
                                   std::string(200, 'x')})
        EXPECT_TRUE(is_valid_name(good)) << good;
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "a:b", "a b", "caf\xC3\xA9", std::string(201, 'x'),
                                  std::string("a\0b", 3)})
        EXPECT_FALSE(is_valid_name(bad)) << bad;
}

}  // namespace
}  // namespace velmara::call_diagnostics
