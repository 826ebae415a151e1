#pragma once
// The established calls whose BYE may still be owed, kept in a private file of the application's
// data folder: while a call is connected its dialog is there; when the call ends with its BYE sent
// (or the far end's received) it goes; when it ends without one (the connection was gone) it stays
// marked as owed. A program killed during a call leaves its dialog there too. Once the line is
// registered again, the bridge sends the BYE for every owed dialog and removes it once answered.
// An outbound call is there from its first provisional answer on, as the INVITE it rings with;
// an earlier run's such INVITE is cancelled once the line is registered again.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transport/dialog.hpp"

namespace velmara::bridge {

// The file is read as input, whatever wrote it: anything larger, and any dialog past the count,
// is dropped.
inline constexpr std::size_t open_dialogs_max_bytes = 64 * 1024;
inline constexpr std::size_t open_dialogs_max_count = 16;
// How often a run with a call in the file marks itself alive there.
inline constexpr std::chrono::seconds open_dialogs_alive_every{2};

struct OpenDialog {
    sip::DialogRecord record;
    std::string run;     // the program run that holds it; another run's dialog is owed
    bool owed = false;   // the call ended without its BYE going out
    // The last moment (Unix milliseconds) its run was known alive during the call; 0: not known.
    std::uint64_t alive_at = 0;
    bool operator==(const OpenDialog&) const = default;
};

using DialogChange = sip::DialogRecordChange;

// "open-dialogs.json" in `data_folder`.
std::string open_dialogs_path(const std::string& data_folder);

// The dialogs of the file's text. Each field must keep to its SIP grammar (a Call-ID, tags and the
// run's name as tokens, the URIs as sip: or sips: URIs, the route set as name-addrs of those, no
// control character anywhere) and the CSeq number leave room below 2^31 for the BYE's; a ringing
// INVITE's part ("invite") has a sip: URI, a Via sent-by of host and port, a branch of RFC 3261's
// form and a CSeq number below 2^31, and its dialog no remote target or tag. A dialog that does not
// is dropped, as is every dialog past the first 16, each with a warning.
std::vector<OpenDialog> parse_open_dialogs(std::string_view text);

// The file's dialogs; none when it is missing, does not read or holds more than 64 KiB.
std::vector<OpenDialog> read_open_dialogs(const std::string& path);

// Writes the dialogs (the file goes when there are none): a new 0600 file in a 0700 folder that
// replaces the old one whole. False when the disk refused it.
bool write_open_dialogs(const std::string& path, const std::vector<OpenDialog>& dialogs);

// The list after one change to a dialog of this run (matched by Call-ID and local tag); an opened
// dialog is stamped alive at `now`. Never more than 16: the oldest goes first.
std::vector<OpenDialog> apply_dialog_change(std::vector<OpenDialog> dialogs, const sip::DialogRecord& record,
                                            DialogChange change, const std::string& run, std::uint64_t now = 0);

// The dialogs whose BYE is owed: another run's, or this run's marked owed.
std::vector<OpenDialog> owed_dialogs(const std::vector<OpenDialog>& dialogs, const std::string& run);

// A random name for this program run.
std::string new_run_name();

// Now, in Unix milliseconds.
std::uint64_t unix_millis_now();

// The file of one program run, changed from the call cores' tasks and read by the registration
// consumer: one change at a time. It is read once, at the start; afterwards the run's own list is
// the truth, and the file is written only when that list changes. A write the disk refused is
// made again with the next change or the next alive mark.
class OpenDialogBook {
public:
    explicit OpenDialogBook(std::string path, std::string run = new_run_name(),
                            std::function<std::uint64_t()> now = unix_millis_now);

    void change(const sip::DialogRecord& record, DialogChange change);
    // The dialogs whose BYE is owed now.
    std::vector<OpenDialog> owed();
    // The BYE of this dialog was answered: it goes.
    void settled(const sip::DialogRecord& record);
    // This run is alive: its open calls are stamped with the moment (the file changes only when it
    // has one), and a write the disk refused before is made again.
    void alive();
    // What the file held at the start: earlier runs' dialogs, with the last moment each was known
    // alive.
    const std::vector<OpenDialog>& at_start() const { return at_start_; }
    // One round of owed BYEs at a time: false while one runs.
    bool begin_round() { return !in_round_.exchange(true); }
    void end_round() { in_round_ = false; }

private:
    void save(std::vector<OpenDialog> next);

    std::atomic<bool> in_round_{false};
    std::mutex mutex_;
    const std::string path_;
    const std::string run_;
    const std::function<std::uint64_t()> now_;
    const std::vector<OpenDialog> at_start_;
    std::vector<OpenDialog> dialogs_;  // as the file should hold them
    bool unsaved_ = false;             // the last write was refused
};

}  // namespace velmara::bridge
