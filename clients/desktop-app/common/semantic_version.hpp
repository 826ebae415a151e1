#pragma once
// Semantic versions (semver.org 2.0): the program's own version and the versions the update
// facility compares.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace velmara::desktop {

struct SemanticVersion {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;

    bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]", numbers (and numeric pre-release identifiers) without leading
// zeros; nothing otherwise.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: the numbers in order; a pre-release ranks below its release; pre-release identifiers
// compare one by one (numeric ones as numbers and below alphanumeric ones, which compare in ASCII
// order), and a longer list ranks higher when the shared part is equal. Build metadata is ignored,
// so two versions can be equivalent without being equal.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// "1.2.3-rc.1+build.5" again.
std::string to_string(const SemanticVersion& version);

}  // namespace velmara::desktop
