#pragma once
// Raw bodies the page hands over as a download of a Blob instead of as text over the channel: the
// browser engine moves the bytes out of the page and writes them on its own threads, so neither
// the page nor the UI thread encodes, carries or converts tens of megabytes of text.
//
// The page announces a transfer (its call, the command, the body's exact length) and gets a
// one-time token; it then downloads the Blob's object URL under the token's name. Only a download
// of a blob: URL of the application's origin whose suggested name is a pending token is taken; it
// goes to a private folder under a fixed name, and once complete its file is read (its length
// checked), removed, and the bytes go to the command. Free of any UI toolkit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::webview {

class RawFileTransfers {
public:
    using Clock = std::chrono::steady_clock;
    // An announced transfer whose download has not begun by then is dropped.
    static constexpr auto start_timeout = std::chrono::seconds(30);

    struct Transfer {
        std::uint64_t call_id = 0;
        std::string name;      // the command
        std::uint64_t length = 0;
        std::string path;      // where the download goes: the private folder, a fixed name
    };

    // The most bytes each command that takes a raw body as a file takes, by command name.
    using MaxLengths = std::map<std::string, std::uint64_t, std::less<>>;

    // `folder`: private to the user, on the same disk as where the bodies end up. `random_bytes`
    // fills its buffer with unpredictable bytes (the tokens). `max_lengths`: the commands a body may
    // be handed over to, each with its bound.
    RawFileTransfers(std::vector<std::string> trusted_origins, std::string folder,
                     std::function<void(unsigned char* bytes, std::size_t count)> random_bytes, MaxLengths max_lengths);

    const std::string& folder() const { return folder_; }

    // Makes the folder (0700) and removes whatever an earlier run left in it (a program that was
    // killed during a transfer). False when the folder cannot be made.
    bool prepare_folder() const;

    // Announces a transfer; its token, the name the page's download must carry. None, and nothing
    // announced, for a command that takes no such body or a length beyond the command's bound: no
    // download of it is ever taken.
    std::optional<std::string> announce(std::uint64_t call_id, std::string name, std::uint64_t length,
                                        Clock::time_point now);

    // What becomes of a download the page started: not one of ours (it is left as any other
    // download), ours but refused (another size than announced; its call fails), or taken.
    struct Verdict {
        enum class Kind { not_ours, refused, taken } kind = Kind::not_ours;
        Transfer transfer;  // refused: its call and command; taken: all of it
    };

    // Ours: a blob: URL of a trusted origin whose suggested name is a pending token. Taken: also
    // of the announced size when the engine knows it (negative: unknown). The token is used up
    // either way.
    Verdict take_download(std::string_view url, std::string_view suggested_name, std::int64_t total_bytes);

    // The calls whose transfers were announced but not begun in time; they are forgotten.
    std::vector<std::uint64_t> expire(Clock::time_point now);

    // Every announced transfer goes (the page that announced them is gone); their calls.
    std::vector<std::uint64_t> forget_all();

    // A download of `transfer` that has written `received_bytes` so far has outgrown its announced
    // length: it is to be stopped and its files removed.
    static bool outgrown(const Transfer& transfer, std::int64_t received_bytes);

    // Takes a finished download's file: checks that it holds the announced length, maps it, and
    // removes its name (and the engine's partial file beside it) whatever the outcome. Its bytes,
    // mapped for as long as the pointer lives, or null and why not.
    static std::shared_ptr<const std::string_view> take_file(const Transfer& transfer, std::string& error);

    // Removes a download's files (finished or partial) without reading them.
    static void remove_files(const std::string& path);

private:
    struct Announced {
        std::uint64_t call_id;
        std::string name;
        std::uint64_t length;
        Clock::time_point at;
    };

    std::vector<std::string> trusted_origins_;
    std::string folder_;
    std::function<void(unsigned char*, std::size_t)> random_bytes_;
    MaxLengths max_lengths_;
    std::map<std::string, Announced> announced_;  // by token
    std::uint64_t next_file_ = 1;
};

}  // namespace velmara::webview
