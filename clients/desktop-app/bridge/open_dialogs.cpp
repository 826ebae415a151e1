/*
 * Keeps a JSON file of SIP dialogs that this or an earlier run of the app still had open, so they
 * can be found and ended later. Reading is bounded in size and count, and every item must be a
 * complete object whose fields pass a strict check of RFC 3261 grammar, or it is dropped. Writing
 * goes through a temporary file, fsync and rename, and an empty list removes the file.
 * apply_dialog_change and owed_dialogs are pure list functions. OpenDialogBook holds the list
 * under a mutex and saves after each change, retrying a failed write on the next call.
 */
#include "clients/desktop-app/bridge/open_dialogs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/common/json_record.hpp"
#include "core/common/log.hpp"
#include "core/common/random_token.hpp"

namespace velmara::bridge {
namespace {

using nlohmann::json;

constexpr std::string_view log_target = "desktop_app_lib::open_dialogs";

// Writes every record member plus run, owed and aliveAt; the "invite" object appears only when
// ringing is set, which matches the optional "invite" entry in dialog_fields.
json to_json(const OpenDialog& dialog) {
    const sip::DialogRecord& r = dialog.record;
    json out{{"callId", r.call_id},       {"localUri", r.local_uri}, {"remoteUri", r.remote_uri},
             {"remoteTarget", r.remote_target}, {"localTag", r.local_tag}, {"remoteTag", r.remote_tag},
             {"routeSet", r.route_set},   {"localCseq", r.local_cseq}, {"run", dialog.run},
             {"owed", dialog.owed},       {"aliveAt", dialog.alive_at}};
    if (const auto& invite = r.ringing)
        out["invite"] = json{{"uri", invite->request_uri}, {"viaSentBy", invite->via_sent_by},
                             {"branch", invite->branch}, {"cseq", invite->cseq}};
    return out;
}

using Field = velmara::json::Field<OpenDialog>;
using velmara::json::Value;

using InviteField = velmara::json::Field<sip::RingingInvite>;
// All four members are required; cseq is read as a u32 and only later bounded by kMaxCseq in
// unsound_invite.
const std::array<InviteField, 4> invite_fields{{
    {"uri", true, [](const Value& v, sip::RingingInvite& i) { return velmara::json::read_text(v, i.request_uri); }},
    {"viaSentBy", true, [](const Value& v, sip::RingingInvite& i) { return velmara::json::read_text(v, i.via_sent_by); }},
    {"branch", true, [](const Value& v, sip::RingingInvite& i) { return velmara::json::read_text(v, i.branch); }},
    {"cseq", true, [](const Value& v, sip::RingingInvite& i) { return velmara::json::read_unsigned(v, i.cseq, "u32"); }},
}};

// A ringing INVITE's part: an object with every member.
velmara::json::Fault read_invite(const Value& value, OpenDialog& dialog) {
    // The invite is built in a local and moved in only after it reads in full, so a fault leaves
    // dialog.record.ringing untouched.
    if (!value.as_object()) return velmara::json::invalid_type(value, "struct RingingInvite");
    sip::RingingInvite invite;
    if (auto fault = velmara::json::read_record(value, invite, {"struct RingingInvite", false, true}, invite_fields))
        return fault;
    dialog.record.ringing = std::move(invite);
    return std::nullopt;
}

// Ten members are required; aliveAt and invite may be absent, and a missing one keeps the value
// OpenDialog starts with.
const std::array<Field, 12> dialog_fields{{
    {"callId", true, [](const Value& v, OpenDialog& d) { return velmara::json::read_text(v, d.record.call_id); }},
    {"localUri", true, [](const Value& v, OpenDialog& d) { return velmara::json::read_text(v, d.record.local_uri); }},
    {"remoteUri", true, [](const Value& v, OpenDialog& d) { return velmara::json::read_text(v, d.record.remote_uri); }},
    {"remoteTarget", true,
     [](const Value& v, OpenDialog& d) { return velmara::json::read_text(v, d.record.remote_target); }},
    {"localTag", true, [](const Value& v, OpenDialog& d) { return velmara::json::read_text(v, d.record.local_tag); }},
    {"remoteTag", true, [](const Value& v, OpenDialog& d) { return velmara::json::read_text(v, d.record.remote_tag); }},
    {"routeSet", true,
     [](const Value& v, OpenDialog& d) { return velmara::json::read_text_list(v, d.record.route_set); }},
    {"localCseq", true,
     [](const Value& v, OpenDialog& d) { return velmara::json::read_unsigned(v, d.record.local_cseq, "u32"); }},
    {"run", true, [](const Value& v, OpenDialog& d) { return velmara::json::read_text(v, d.run); }},
    {"owed", true, [](const Value& v, OpenDialog& d) { return velmara::json::read_bool(v, d.owed); }},
    // Files of earlier versions have no alive mark.
    {"aliveAt", false, [](const Value& v, OpenDialog& d) { return velmara::json::read_unsigned(v, d.alive_at, "u64"); }},
    // Only an outbound call that rings has it (and then no remote target or tag yet).
    {"invite", false, read_invite},
}};

// RFC 3261's grammar, as far as a BYE built from the record repeats it.
constexpr std::size_t kMaxToken = 256;
constexpr std::size_t kMaxUri = 1024;
constexpr std::size_t kMaxRoutes = 16;
// The BYE takes the number after the stored one, and a CSeq number stays below 2^31.
constexpr std::uint32_t kMaxStoredCseq = 0x7FFFFFFE;
// The ringing INVITE's stored number is checked against this bound as it stands, with no room kept
// for a successor: 0x7FFFFFFF is 2^31 - 1.
constexpr std::uint32_t kMaxCseq = 0x7FFFFFFF;
// RFC 3261's magic cookie: a proxy matches a CANCEL to its INVITE by such a branch.
constexpr std::string_view kBranchCookie = "z9hG4bK";

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Token characters are letters, digits and the ten marks listed; word_char adds the separators a
// Call-ID word may hold, but not '@'.
bool token_char(char c) { return alnum(c) || std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos; }
bool word_char(char c) { return token_char(c) || std::string_view("()<>:\\\"/[]?{}").find(c) != std::string_view::npos; }

bool is_token(std::string_view text) {
    // An empty text or one longer than kMaxToken fails before any character is looked at.
    return !text.empty() && text.size() <= kMaxToken && std::all_of(text.begin(), text.end(), token_char);
}

// word [ "@" word ]
bool is_call_id(std::string_view text) {
    if (text.empty() || text.size() > kMaxToken) return false;
    const auto at = text.find('@');
    const auto word = [](std::string_view w) { return !w.empty() && std::all_of(w.begin(), w.end(), word_char); };
    if (at == std::string_view::npos) return word(text);
    return word(text.substr(0, at)) && word(text.substr(at + 1));
}

// A sip: or sips: URI of the characters RFC 3261 allows there, each escape a "%" and two hex digits.
bool is_sip_uri(std::string_view text) {
    if (text.size() > kMaxUri) return false;
    std::string scheme;
    // Only the first five characters are lowercased, so "SIPS:x" matches "sips:". A text like
    // "sip:a" yields the scheme "sip:a", which passes the prefix test for "sip:".
    for (char c : text.substr(0, 5)) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view rest;
    if (scheme.rfind("sip:", 0) == 0) rest = text.substr(4);
    else if (scheme == "sips:") rest = text.substr(5);
    else return false;
    if (rest.empty()) return false;
    static constexpr std::string_view allowed = "-_.!~*'();/?:@&=+$,[]";
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '%') {
            // An escape needs two hex digits inside the text. In "a%20b", i = 1 checks '2' and '0'
            // and then skips to 3, whereas a trailing "%4" fails.
            if (i + 2 >= rest.size() || !hex(rest[i + 1]) || !hex(rest[i + 2])) return false;
            i += 2;
        } else if (!alnum(c) && allowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// "<" URI ">" followed by ";" parameters of token characters and "=".
bool is_route(std::string_view text) {
    if (text.size() < 2 || text.front() != '<') return false;
    const auto close = text.find('>');
    // The URI runs up to the first '>'. "<>" leaves an empty URI that is_sip_uri refuses, and
    // "<sip:p.example;lr>;x=1" passes, since ';' is allowed inside the URI too.
    if (close == std::string_view::npos || !is_sip_uri(text.substr(1, close - 1))) return false;
    const std::string_view params = text.substr(close + 1);
    // Whatever follows '>' must be empty or start with ';'.
    if (!params.empty() && params.front() != ';') return false;
    return std::all_of(params.begin(), params.end(), [](char c) { return token_char(c) || c == ';' || c == '='; });
}

// host [ ":" port ]: a host name, an IPv4 address or a bracketed IPv6 one, and a port of 1 to 65535.
bool is_sent_by(std::string_view text) {
    if (text.empty() || text.size() > kMaxToken) return false;
    std::string_view host = text;
    std::string_view port;
    if (text.front() == '[') {
        const auto close = text.find(']');
        // close < 2 demands at least one character between the brackets, so "[]" fails.
        if (close == std::string_view::npos || close < 2) return false;
        if (!std::all_of(text.begin() + 1, text.begin() + static_cast<std::ptrdiff_t>(close),
                         [](char c) { return hex(c) || c == ':' || c == '.'; }))
            return false;
        // An empty host skips nothing below: the host-name check sits in the other branch, so a
        // bracketed host needs only the hex, ':' and '.' test above.
        host = {};
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        // The first colon splits host from port, so an unbracketed "::1" gives an empty host and
        // fails.
        const auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) { return alnum(c) || c == '-' || c == '.'; }))
            return false;
    }
    if (port.empty()) return true;
    // At most five digits keeps std::stoul from throwing or overflowing; the range test then
    // refuses "0" and "65536", while "08080" reads as 8080.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long number = std::stoul(std::string(port));
    return number >= 1 && number <= 65535;
}

// The first field of a ringing INVITE's part that breaks its grammar, or nothing.
std::optional<std::string_view> unsound_invite(const sip::RingingInvite& invite) {
    if (!is_sip_uri(invite.request_uri)) return "invite.uri";
    if (!is_sent_by(invite.via_sent_by)) return "invite.viaSentBy";
    // The branch must begin with the case-sensitive cookie and carry more after it: "z9hG4bK"
    // alone fails, "z9hG4bK776" passes.
    if (!is_token(invite.branch) || invite.branch.size() <= kBranchCookie.size() ||
        invite.branch.compare(0, kBranchCookie.size(), kBranchCookie) != 0)
        return "invite.branch";
    if (invite.cseq > kMaxCseq) return "invite.cseq";
    return std::nullopt;
}

// The first field that breaks its grammar, or nothing.
std::optional<std::string_view> unsound_field(const OpenDialog& dialog) {
    const sip::DialogRecord& r = dialog.record;
    if (!is_call_id(r.call_id)) return "callId";
    if (!is_sip_uri(r.local_uri)) return "localUri";
    if (!is_sip_uri(r.remote_uri)) return "remoteUri";
    if (!is_token(r.local_tag)) return "localTag";
    // A ringing record must have an empty remote target and tag; an established one must have
    // both.
    if (r.ringing) {
        // Nobody has answered it: no target or tag of the far end yet.
        if (!r.remote_target.empty()) return "remoteTarget";
        if (!r.remote_tag.empty()) return "remoteTag";
        if (const auto field = unsound_invite(*r.ringing)) return field;
    } else {
        if (!is_sip_uri(r.remote_target)) return "remoteTarget";
        if (!is_token(r.remote_tag)) return "remoteTag";
    }
    if (r.route_set.size() > kMaxRoutes || !std::all_of(r.route_set.begin(), r.route_set.end(), is_route))
        return "routeSet";
    // Holding the stored number at or below kMaxStoredCseq keeps the next number within kMaxCseq.
    if (r.local_cseq > kMaxStoredCseq) return "localCseq";
    if (!is_token(dialog.run)) return "run";
    return std::nullopt;
}

// One dialog as written by write_open_dialogs: an object (never the record readers' array form)
// with every member; nothing when it is not one.
std::optional<OpenDialog> read_dialog(const Value& value) {
    // Any fault from read_record gives nothing and its detail is discarded; parse_open_dialogs
    // counts the item as dropped.
    if (!value.as_object()) return std::nullopt;
    OpenDialog dialog;
    if (velmara::json::read_record(value, dialog, {"struct OpenDialog", /*refuse_repeated_keys=*/false, true},
                                   dialog_fields))
        return std::nullopt;
    return dialog;
}

// Identity is the Call-ID and the local tag only, so a ringing entry with no remote tag and its
// later established record match and replace one another.
bool same_dialog(const sip::DialogRecord& a, const sip::DialogRecord& b) {
    return a.call_id == b.call_id && a.local_tag == b.local_tag;
}

// Loops over partial writes and retries on EINTR; an error or a zero-byte write gives false.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The file's text, up to one byte past the bound (nothing when it cannot be opened as a file).
std::optional<std::string> read_bounded(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // waiting on a FIFO, which fstat then turns away because only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        text.emplace();
        char buffer[8192];
        // Reading stops once the text is longer than open_dialogs_max_bytes, which is enough for
        // parse_open_dialogs to refuse it whole.
        while (text->size() <= open_dialogs_max_bytes) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text->append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

// The file has a fixed name directly inside the data folder.
std::string open_dialogs_path(const std::string& data_folder) { return data_folder + "/open-dialogs.json"; }

std::vector<OpenDialog> parse_open_dialogs(std::string_view text) {
    // The size is checked before parsing, so an oversized file costs no JSON work.
    if (text.size() > open_dialogs_max_bytes) {
        log::warn(log_target, "open dialogs file too large; none of it read",
                  {{"bytes", std::to_string(text.size())}, {"limit", std::to_string(open_dialogs_max_bytes)}});
        return {};
    }
    // A damaged file holds no dialogs; an item that does not read is passed over.
    const auto parsed = velmara::json::parse(std::string(text));
    // The top level must be an array; a parse failure or any other value gives an empty list, and
    // an empty text gets no warning.
    const auto* items = parsed.ok() ? parsed.value().as_array() : nullptr;
    if (!items) {
        if (!text.empty()) log::warn(log_target, "open dialogs file does not read; none of it used");
        return {};
    }
    std::vector<OpenDialog> dialogs;
    std::size_t dropped = 0;
    for (const Value& item : *items) {
        std::optional<OpenDialog> dialog = read_dialog(item);
        if (!dialog) {
            ++dropped;
            continue;
        }
        // Grammar failures are logged one by one, naming the field, and are not added to dropped.
        if (const auto field = unsound_field(*dialog)) {
            log::warn(log_target, "open dialog dropped: a field breaks its SIP grammar", {{"field", std::string(*field)}});
            continue;
        }
        // The first open_dialogs_max_count sound items in file order are kept; later ones are
        // counted as dropped.
        if (dialogs.size() == open_dialogs_max_count) {
            ++dropped;
            continue;
        }
        dialogs.push_back(std::move(*dialog));
    }
    if (dropped)
        log::warn(log_target, "open dialogs dropped: not dialogs, or past the count",
                  {{"dropped", std::to_string(dropped)}, {"limit", std::to_string(open_dialogs_max_count)}});
    return dialogs;
}

std::vector<OpenDialog> read_open_dialogs(const std::string& path) {
    const std::optional<std::string> text = read_bounded(path);
    if (!text) return {};
    return parse_open_dialogs(*text);
}

bool write_open_dialogs(const std::string& path, const std::vector<OpenDialog>& dialogs) {
    // An empty list removes the file, and a file that is already missing counts as success.
    if (dialogs.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    const std::string folder = path.substr(0, path.rfind('/'));
    // Creates each prefix that ends before a '/', plus the whole folder, with mode 0700; existing
    // ones are fine. "/home/u/data" makes "/home", "/home/u" and "/home/u/data".
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        if (::mkdir(folder.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    json list = json::array();
    for (const auto& dialog : dialogs) list.push_back(to_json(dialog));
    // The list goes to path + ".new" first, so the rename replaces the old file in one step and a
    // reader never sees a half-written list.
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // On disk before it replaces the old file: a kill right after must find it.
    const bool written = write_all(fd, list.dump()) && ::fsync(fd) == 0;
    // close is checked because a write error can surface there. On any failure the temporary file
    // is removed and the old file stays as it was.
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Takes the list by value and returns the new one. open and owed insert or replace the matching
// entry, and closed removes the first match.
std::vector<OpenDialog> apply_dialog_change(std::vector<OpenDialog> dialogs, const sip::DialogRecord& record,
                                            DialogChange change, const std::string& run, std::uint64_t now) {
    const auto found = std::find_if(dialogs.begin(), dialogs.end(),
                                    [&](const OpenDialog& d) { return same_dialog(d.record, record); });
    switch (change) {
        case DialogChange::open:
        case DialogChange::owed: {
            OpenDialog updated{record, run, change == DialogChange::owed, now};
            if (found != dialogs.end()) {
                // Marking a dialog owed keeps its last alive mark; open stamps it with now.
                if (change == DialogChange::owed) updated.alive_at = found->alive_at;
                *found = std::move(updated);
            } else {
                dialogs.push_back(std::move(updated));
            }
            break;
        }
        case DialogChange::closed:
            if (found != dialogs.end()) dialogs.erase(found);
            break;
    }
    // New entries are appended, so trimming erases from the front and keeps the last
    // open_dialogs_max_count. With a limit of 2 and three entries, the first one goes.
    if (dialogs.size() > open_dialogs_max_count)
        dialogs.erase(dialogs.begin(), dialogs.end() - static_cast<std::ptrdiff_t>(open_dialogs_max_count));
    return dialogs;
}

// Returns entries marked owed, plus every entry whose run differs from this one, whatever its
// flag.
std::vector<OpenDialog> owed_dialogs(const std::vector<OpenDialog>& dialogs, const std::string& run) {
    std::vector<OpenDialog> owed;
    for (const auto& dialog : dialogs)
        if (dialog.owed || dialog.run != run) owed.push_back(dialog);
    return owed;
}

// A fresh name for each call; entries that carry another run's name are the ones owed_dialogs
// reports.
std::string new_run_name() { return velmara::random_hex16(); }

// Wall-clock milliseconds since the Unix epoch, cast from the signed count.
std::uint64_t unix_millis_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// at_start_ keeps the file's list as it was read at construction, and dialogs_ starts as a copy of
// it. now_ is the clock behind every alive mark.
OpenDialogBook::OpenDialogBook(std::string path, std::string run, std::function<std::uint64_t()> now)
    : path_(std::move(path)), run_(std::move(run)), now_(std::move(now)), at_start_(read_open_dialogs(path_)),
      dialogs_(at_start_) {}

void OpenDialogBook::save(std::vector<OpenDialog> next) {
    // The write is skipped only when the list is unchanged and the last write succeeded; after a
    // failure, any call writes again, even with the same list.
    if (next == dialogs_ && !unsaved_) return;
    dialogs_ = std::move(next);
    // dialogs_ takes the new list even when the write fails, so memory can be ahead of the file
    // until a later save succeeds.
    unsaved_ = !write_open_dialogs(path_, dialogs_);
    if (unsaved_) log::warn(log_target, "open dialogs file not written; tried again with the next change");
}

void OpenDialogBook::change(const sip::DialogRecord& record, DialogChange change) {
    // The lock is held across the file write, so changes reach the file in the order they were
    // applied.
    std::lock_guard lock(mutex_);
    save(apply_dialog_change(dialogs_, record, change, run_, now_()));
}

std::vector<OpenDialog> OpenDialogBook::owed() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can use it while other calls change the
    // list.
    return owed_dialogs(dialogs_, run_);
}

void OpenDialogBook::settled(const sip::DialogRecord& record) {
    std::lock_guard lock(mutex_);
    std::vector<OpenDialog> next = dialogs_;
    // Removes every matching entry, whatever its run or owed flag, whereas apply_dialog_change's
    // closed case removes only the first.
    std::erase_if(next, [&](const OpenDialog& d) { return same_dialog(d.record, record); });
    save(std::move(next));
}

void OpenDialogBook::alive() {
    std::lock_guard lock(mutex_);
    std::vector<OpenDialog> next = dialogs_;
    const std::uint64_t now = now_();
    for (OpenDialog& dialog : next)
        if (dialog.run == run_ && !dialog.owed) dialog.alive_at = now;
    save(std::move(next));
}

}  // namespace velmara::bridge
