#include "clients/desktop-app/bridge/open_dialogs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/common/json_record.hpp"
#include "core/common/random_token.hpp"

namespace velmara::bridge {
namespace {

using nlohmann::json;

json to_json(const OpenDialog& dialog) {
    const sip::DialogRecord& r = dialog.record;
    return json{{"callId", r.call_id},       {"localUri", r.local_uri}, {"remoteUri", r.remote_uri},
                {"remoteTarget", r.remote_target}, {"localTag", r.local_tag}, {"remoteTag", r.remote_tag},
                {"routeSet", r.route_set},   {"localCseq", r.local_cseq}, {"run", dialog.run},
                {"owed", dialog.owed}};
}

using Field = velmara::json::Field<OpenDialog>;
using velmara::json::Value;

const std::array<Field, 10> dialog_fields{{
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
}};

// One dialog as written by write_open_dialogs: an object (never the record readers' array form)
// with every member; nothing when it is not one.
std::optional<OpenDialog> read_dialog(const Value& value) {
    if (!value.as_object()) return std::nullopt;
    OpenDialog dialog;
    if (velmara::json::read_record(value, dialog, {"struct OpenDialog", /*refuse_repeated_keys=*/false, true},
                                   dialog_fields))
        return std::nullopt;
    return dialog;
}

bool same_dialog(const sip::DialogRecord& a, const sip::DialogRecord& b) {
    return a.call_id == b.call_id && a.local_tag == b.local_tag;
}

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

}  // namespace

std::string open_dialogs_path(const std::string& data_folder) { return data_folder + "/open-dialogs.json"; }

std::vector<OpenDialog> read_open_dialogs(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    // A damaged file holds no dialogs; an item that does not read is passed over.
    const auto parsed = velmara::json::parse(text.str());
    const auto* items = parsed.ok() ? parsed.value().as_array() : nullptr;
    if (!items) return {};
    std::vector<OpenDialog> dialogs;
    for (const Value& item : *items)
        if (auto dialog = read_dialog(item)) dialogs.push_back(std::move(*dialog));
    return dialogs;
}

bool write_open_dialogs(const std::string& path, const std::vector<OpenDialog>& dialogs) {
    if (dialogs.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    const std::string folder = path.substr(0, path.rfind('/'));
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        if (::mkdir(folder.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    json list = json::array();
    for (const auto& dialog : dialogs) list.push_back(to_json(dialog));
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // On disk before it replaces the old file: a kill right after must find it.
    const bool written = write_all(fd, list.dump()) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::vector<OpenDialog> apply_dialog_change(std::vector<OpenDialog> dialogs, const sip::DialogRecord& record,
                                            DialogChange change, const std::string& run) {
    const auto found = std::find_if(dialogs.begin(), dialogs.end(),
                                    [&](const OpenDialog& d) { return same_dialog(d.record, record); });
    switch (change) {
        case DialogChange::open:
            if (found != dialogs.end()) *found = OpenDialog{record, run, false};
            else dialogs.push_back(OpenDialog{record, run, false});
            break;
        case DialogChange::owed:
            if (found != dialogs.end()) *found = OpenDialog{record, run, true};
            else dialogs.push_back(OpenDialog{record, run, true});
            break;
        case DialogChange::closed:
            if (found != dialogs.end()) dialogs.erase(found);
            break;
    }
    return dialogs;
}

std::vector<OpenDialog> owed_dialogs(const std::vector<OpenDialog>& dialogs, const std::string& run) {
    std::vector<OpenDialog> owed;
    for (const auto& dialog : dialogs)
        if (dialog.owed || dialog.run != run) owed.push_back(dialog);
    return owed;
}

std::string new_run_name() { return velmara::random_hex16(); }

OpenDialogBook::OpenDialogBook(std::string path, std::string run) : path_(std::move(path)), run_(std::move(run)) {}

void OpenDialogBook::change(const sip::DialogRecord& record, DialogChange change) {
    std::lock_guard lock(mutex_);
    write_open_dialogs(path_, apply_dialog_change(read_open_dialogs(path_), record, change, run_));
}

std::vector<OpenDialog> OpenDialogBook::owed() {
    std::lock_guard lock(mutex_);
    return owed_dialogs(read_open_dialogs(path_), run_);
}

void OpenDialogBook::settled(const sip::DialogRecord& record) {
    std::lock_guard lock(mutex_);
    std::vector<OpenDialog> dialogs = read_open_dialogs(path_);
    std::erase_if(dialogs, [&](const OpenDialog& d) { return same_dialog(d.record, record); });
    write_open_dialogs(path_, dialogs);
}

}  // namespace velmara::bridge
