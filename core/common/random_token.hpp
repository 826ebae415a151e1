#pragma once
// The 16-digit random token: in the SIP layer Via branches (after "z9hG4bK"), tags (after
// "velmara-"), Call-IDs, digest client nonces and the Via host of a line; in the desktop program
// the names of its runs.

#include <cstdint>
#include <string>

namespace velmara {

// 16 lower-case hexadecimal digits of one unsigned 64-bit number drawn from a cryptographically
// strong generator (OpenSSL's, which keeps a generator per thread). Safe on any thread.
std::string random_hex16();

// `value` as exactly 16 lower-case hexadecimal digits, padded with leading zeros.
std::string hex16(std::uint64_t value);

// Test seam: while a source is installed, random_hex16 draws from it instead of the strong
// generator. Process-wide; install only in tests.
using RandomU64Source = std::uint64_t (*)();

// Installs `source` (nullptr restores the strong generator) and returns the previous one.
RandomU64Source set_random_source_for_tests(RandomU64Source source);

// Installs a source for the lifetime of the guard.
class ScopedRandomSource {
public:
    explicit ScopedRandomSource(RandomU64Source source) : previous_(set_random_source_for_tests(source)) {}
    ~ScopedRandomSource() { set_random_source_for_tests(previous_); }
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

private:
    RandomU64Source previous_;
};

}  // namespace velmara
