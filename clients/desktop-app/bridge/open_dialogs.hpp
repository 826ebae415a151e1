#pragma once
// The established calls whose BYE may still be owed, kept in a private file of the application's
// data folder: while a call is connected its dialog is there; when the call ends with its BYE sent
// (or the far end's received) it goes; when it ends without one (the connection was gone) it stays
// marked as owed. A program killed during a call leaves its dialog there too. Once the line is
// registered again, the bridge sends the BYE for every owed dialog and removes it once answered.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/transport/dialog.hpp"

namespace velmara::bridge {

struct OpenDialog {
    sip::DialogRecord record;
    std::string run;     // the program run that holds it; another run's dialog is owed
    bool owed = false;   // the call ended without its BYE going out
    bool operator==(const OpenDialog&) const = default;
};

using DialogChange = sip::DialogRecordChange;

// "open-dialogs.json" in `data_folder`.
std::string open_dialogs_path(const std::string& data_folder);

// The file's dialogs; none when it is missing or does not read.
std::vector<OpenDialog> read_open_dialogs(const std::string& path);

// Writes the dialogs (the file goes when there are none): a new 0600 file in a 0700 folder that
// replaces the old one whole. False when the disk refused it.
bool write_open_dialogs(const std::string& path, const std::vector<OpenDialog>& dialogs);

// The list after one change to a dialog of this run (matched by Call-ID and local tag).
std::vector<OpenDialog> apply_dialog_change(std::vector<OpenDialog> dialogs, const sip::DialogRecord& record,
                                            DialogChange change, const std::string& run);

// The dialogs whose BYE is owed: another run's, or this run's marked owed.
std::vector<OpenDialog> owed_dialogs(const std::vector<OpenDialog>& dialogs, const std::string& run);

// A random name for this program run.
std::string new_run_name();

// The file of one program run, changed from the call cores' tasks and read by the registration
// consumer: one change at a time.
class OpenDialogBook {
public:
    explicit OpenDialogBook(std::string path, std::string run = new_run_name());

    void change(const sip::DialogRecord& record, DialogChange change);
    // The dialogs whose BYE is owed now.
    std::vector<OpenDialog> owed();
    // The BYE of this dialog was answered: it goes.
    void settled(const sip::DialogRecord& record);
    // One round of owed BYEs at a time: false while one runs.
    bool begin_round() { return !in_round_.exchange(true); }
    void end_round() { in_round_ = false; }

private:
    std::atomic<bool> in_round_{false};
    std::mutex mutex_;
    const std::string path_;
    const std::string run_;
};

}  // namespace velmara::bridge
