#include "clients/desktop-app/call_diagnostics/diagnostics_header.hpp"

#include "core/common/utf8.hpp"

namespace velmara::call_diagnostics {
namespace {

// Unknown values nested deeper than this are refused rather than followed.
constexpr int max_depth = 128;

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<DiagnosticsDirectory> directory() {
        DiagnosticsDirectory out;
        skip_blank();
        if (!read_directory(out)) return std::nullopt;
        skip_blank();
        if (at_ != text_.size()) return std::nullopt;
        return out;
    }

private:
    bool done() const { return at_ >= text_.size(); }
    char peek() const { return done() ? '\0' : text_[at_]; }

    void skip_blank() {
        while (!done() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
    }

    bool take(char expected) {
        skip_blank();
        if (peek() != expected) return false;
        ++at_;
        return true;
    }

    bool take_literal(std::string_view literal) {
        if (text_.substr(at_, literal.size()) != literal) return false;
        at_ += literal.size();
        return true;
    }

    std::optional<char32_t> hex4() {
        if (text_.size() - at_ < 4) return std::nullopt;
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char ch = text_[at_++];
            value <<= 4;
            if (ch >= '0' && ch <= '9') value |= static_cast<char32_t>(ch - '0');
            else if (ch >= 'a' && ch <= 'f') value |= static_cast<char32_t>(ch - 'a' + 10);
            else if (ch >= 'A' && ch <= 'F') value |= static_cast<char32_t>(ch - 'A' + 10);
            else return std::nullopt;
        }
        return value;
    }

    bool read_string(std::string& out) {
        skip_blank();
        if (peek() != '"') return false;
        ++at_;
        out.clear();
        while (!done()) {
            const auto byte = static_cast<unsigned char>(text_[at_]);
            if (byte == '"') {
                ++at_;
                return true;
            }
            if (byte < 0x20) return false;
            if (byte == '\\') {
                ++at_;
                if (done()) return false;
                const char escape = text_[at_++];
                switch (escape) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        auto unit = hex4();
                        if (!unit) return false;
                        char32_t c = *unit;
                        if (c >= 0xDC00 && c <= 0xDFFF) return false;  // a lone trailing surrogate
                        if (c >= 0xD800 && c <= 0xDBFF) {
                            if (!take_literal("\\u")) return false;
                            auto low = hex4();
                            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                            c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
                        }
                        append_utf8(out, c);
                        break;
                    }
                    default: return false;
                }
                continue;
            }
            const std::size_t start = at_;
            if (!next_utf8(text_, at_)) return false;
            out.append(text_.substr(start, at_ - start));
        }
        return false;
    }

    // An unsigned integer without sign, fraction or exponent that fits 64 bits.
    bool read_size(std::uint64_t& out) {
        skip_blank();
        if (peek() < '0' || peek() > '9') return false;
        out = 0;
        if (peek() == '0') {
            ++at_;
        } else {
            while (peek() >= '0' && peek() <= '9') {
                const auto digit = static_cast<std::uint64_t>(text_[at_++] - '0');
                if (out > (UINT64_MAX - digit) / 10) return false;
                out = out * 10 + digit;
            }
        }
        // A fraction, an exponent or a leading zero makes it no such integer.
        return peek() != '.' && peek() != 'e' && peek() != 'E' && !(peek() >= '0' && peek() <= '9');
    }

    bool skip_number() {
        if (peek() == '-') ++at_;
        if (peek() == '0') {
            ++at_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') ++at_;
        } else {
            return false;
        }
        if (peek() == '.') {
            ++at_;
            if (peek() < '0' || peek() > '9') return false;
            while (peek() >= '0' && peek() <= '9') ++at_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (peek() < '0' || peek() > '9') return false;
            while (peek() >= '0' && peek() <= '9') ++at_;
        }
        return true;
    }

    bool skip_value(int depth) {
        if (depth > max_depth) return false;
        skip_blank();
        std::string scratch;
        switch (peek()) {
            case '"': return read_string(scratch);
            case 't': return take_literal("true");
            case 'f': return take_literal("false");
            case 'n': return take_literal("null");
            case '[':
                ++at_;
                if (take(']')) return true;
                do {
                    if (!skip_value(depth + 1)) return false;
                } while (take(','));
                return take(']');
            case '{':
                ++at_;
                if (take('}')) return true;
                do {
                    if (!read_string(scratch) || !take(':') || !skip_value(depth + 1)) return false;
                } while (take(','));
                return take('}');
            default: return skip_number();
        }
    }

    // {"name": ..., "size": ...} in any order, or ["name", size].
    bool read_file(DiagnosticsFile& out) {
        skip_blank();
        if (take('[')) return read_string(out.name) && take(',') && read_size(out.size) && take(']');
        if (!take('{')) return false;
        bool name = false, size = false;
        if (!take('}')) {
            std::string key;
            do {
                if (!read_string(key) || !take(':')) return false;
                if (key == "name") {
                    if (name || !read_string(out.name)) return false;
                    name = true;
                } else if (key == "size") {
                    if (size || !read_size(out.size)) return false;
                    size = true;
                } else if (!skip_value(3)) {
                    return false;
                }
            } while (take(','));
            if (!take('}')) return false;
        }
        return name && size;
    }

    bool read_files(std::vector<DiagnosticsFile>& out) {
        if (!take('[')) return false;
        if (take(']')) return true;
        do {
            out.emplace_back();
            if (!read_file(out.back())) return false;
        } while (take(','));
        return take(']');
    }

    // {"folder": ..., "files": [...]} in any order, or ["folder", [...]].
    bool read_directory(DiagnosticsDirectory& out) {
        if (take('[')) return read_string(out.folder) && take(',') && read_files(out.files) && take(']');
        if (!take('{')) return false;
        bool folder = false, files = false;
        if (!take('}')) {
            std::string key;
            do {
                if (!read_string(key) || !take(':')) return false;
                if (key == "folder") {
                    if (folder || !read_string(out.folder)) return false;
                    folder = true;
                } else if (key == "files") {
                    if (files || !read_files(out.files)) return false;
                    files = true;
                } else if (!skip_value(2)) {
                    return false;
                }
            } while (take(','));
            if (!take('}')) return false;
        }
        return folder && files;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<DiagnosticsDirectory> read_diagnostics_header(std::string_view text) { return Reader(text).directory(); }

}  // namespace velmara::call_diagnostics
