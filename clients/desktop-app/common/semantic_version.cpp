/*
 * Parses, orders and prints semantic versions. Parsing works from the right. Build metadata is
 * taken after the first '+', then the pre-release after the first '-' in what remains, then
 * exactly three dot-separated numbers. Because the first '-' is used, "1.0.0-0a.x-y" keeps
 * "0a.x-y" whole as its pre-release. Ordering compares the three numbers, then the pre-release
 * identifiers one at a time through compare_identifiers, and never reads build. to_string joins
 * the fields back in the same shape, so a parsed text prints as it was written.
 */
#include "clients/desktop-app/common/semantic_version.hpp"

#include <cctype>
#include <charconv>

namespace velmara::desktop {
namespace {

std::optional<unsigned> parse_number(std::string_view text) {
    // "0" passes but "07" does not; an empty number part such as the middle of "1..3" also fails
    // here.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "2x" fails instead of reading 2; a value too large for
    // unsigned fails through the error code.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_numeric(std::string_view identifier) {
    for (char c : identifier)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    // An empty identifier counts as non-numeric.
    return !identifier.empty();
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones in a pre-release have no leading zero.
bool is_identifier_list(std::string_view text, bool pre_release) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty part catches "a..b" and a leading or trailing dot; a wholly empty list was
        // already rejected above.
        if (part.empty()) return false;
        for (char c : part)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        // Only all-digit pre-release identifiers are held to this, so "0a" passes and build
        // metadata such as "001" may lead with zero.
        if (pre_release && is_numeric(part) && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Cuts the first identifier off `rest` and moves `rest` past its dot; after the last identifier
// `rest` is empty.
std::string_view next_identifier(std::string_view& rest) {
    auto dot = rest.find('.');
    auto part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    return part;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const bool a_numeric = is_numeric(a), b_numeric = is_numeric(b);
    if (a_numeric && b_numeric) {
        // Without leading zeros a longer number is a larger one, whatever its size.
        if (a.size() != b.size()) return a.size() <=> b.size();
        // Equal-length digit strings compare as text, which matches numeric order with no
        // conversion, so identifiers longer than any integer type still order correctly.
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below an alphanumeric one, e.g. "999" below "a".
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    // Plain byte comparison, so "A" ranks below "a".
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!is_identifier_list(version.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!is_identifier_list(version.pre_release, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    unsigned* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto number = parse_number(text.substr(0, dot));
        if (!number) return std::nullopt;
        *parts[i] = *number;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return version;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto order = a.major <=> b.major; order != 0) return order;
    if (auto order = a.minor <=> b.minor; order != 0) return order;
    if (auto order = a.patch <=> b.patch; order != 0) return order;
    // When either has no pre-release, true ranks above false: "1.0.0" against "1.0.0-alpha" gives
    // greater, and two releases give equal.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();  // the release ranks above its pre-releases
    std::string_view rest_a = a.pre_release, rest_b = b.pre_release;
    while (!rest_a.empty() && !rest_b.empty())
        if (auto order = compare_identifiers(next_identifier(rest_a), next_identifier(rest_b)); order != 0) return order;
    // Once every shared identifier matches, the list with identifiers left over ranks higher:
    // "alpha" against "alpha.1" leaves rest_b non-empty and gives less.
    return !rest_a.empty() <=> !rest_b.empty();
}

std::string to_string(const SemanticVersion& version) {
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                       std::to_string(version.patch);
    if (!version.pre_release.empty()) text += "-" + version.pre_release;
    if (!version.build.empty()) text += "+" + version.build;
    return text;
}

}  // namespace velmara::desktop
