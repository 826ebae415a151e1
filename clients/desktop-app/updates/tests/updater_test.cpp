/*
 * Tests the updater end to end with every outside dependency scripted by the test. ScriptedHttp
 * holds each request until a test answers it, RecordedEvents collects emitted events, OwnerQueue
 * holds what blocking jobs post back until a test drains it, and ThreadPerJob runs each blocking
 * job on its own thread. Rig builds an installed 0.34.0 tree, a signing key and a signed 0.35.0
 * package, then registers the updater's operations in a command table. A typical test checks for
 * an update, answers the fetch with a document, starts a download and feeds bytes through the
 * download handlers. It then reads the answer and inspects replies, progress events, the install
 * folder and open descriptors.
 */
#include "clients/desktop-app/updates/updater.hpp"

#include "clients/desktop-app/updates/package_archive.hpp"
#include "update_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace velmara::updates {
namespace {

using namespace testing;
using desktop::CommandError;
using desktop::CommandOutcome;
using desktop::CommandReply;
using nlohmann::json;

// HTTP as the test scripts it: requests wait until the test answers them.
class ScriptedHttp final : public UpdateHttp {
public:
    // One pending fetch: the request, the byte cap the updater asked for, and the callback a test
    // calls to finish it.
    struct Fetch {
        HttpRequest request;
        std::size_t max_bytes;
        std::function<void(TextResult<std::string>)> done;
    };
    struct Download {
        HttpRequest request;
        DownloadHandlers handlers;
    };
    // Only records the call, so the updater's callback runs on the test's thread, and only when
    // the test calls `done` on the recorded entry.
    void fetch(HttpRequest request, std::size_t max_bytes, std::function<void(TextResult<std::string>)> done) override {
        fetches.push_back({std::move(request), max_bytes, std::move(done)});
    }
    // The handlers are kept so that `serve`, or a test directly, can drive started, received and
    // finished in any order it likes.
    void download(HttpRequest request, DownloadHandlers handlers) override {
        downloads.push_back({std::move(request), std::move(handlers)});
    }
    std::vector<Fetch> fetches;
    std::vector<Download> downloads;
};

// Stores each event as its name, a space and its JSON payload in one string, so tests compare
// whole lines; the lock is there because emits may come from job threads.
class RecordedEvents final : public desktop::EventEmitter {
public:
    void emit(std::string event, std::string payload_json) override {
        std::lock_guard guard(lock);
        events.push_back(event + " " + payload_json);
    }
    // Hands back and empties the list under the lock, so each call sees only the events emitted
    // since the previous call.
    std::vector<std::string> taken() {
        std::lock_guard guard(lock);
        return std::exchange(events, {});
    }
    std::mutex lock;
    std::vector<std::string> events;
};

// The updater's own thread, played by the test: what its blocking jobs hand back waits here until
// the test runs it.
class OwnerQueue {
public:
    // The lambda holds its own copy of the shared pointer, so the queue stays alive as long as any
    // copy of the poster does.
    static PostToOwner poster(const std::shared_ptr<OwnerQueue>& queue) {
        return [queue](std::function<void()> task) {
            {
                std::lock_guard guard(queue->lock_);
                queue->tasks_.push_back(std::move(task));
            }
            // Notifying after the lock is released is enough, because `run_until` waits with a
            // predicate that rechecks `tasks_`.
            queue->posted_.notify_all();
        };
    }
    // Runs what comes back until `done` holds; false when nothing came for 20 s.
    bool run_until(const std::function<bool()>& done) {
        // `done` is checked before any wait, so this returns true at once when the answer is
        // already there. Each task runs outside the lock, so a task that posts more work cannot
        // deadlock.
        while (!done()) {
            std::function<void()> task;
            {
                std::unique_lock guard(lock_);
                // The 20 s limit turns an updater that never posts back into a failed expectation
                // instead of a hung test.
                if (!posted_.wait_for(guard, std::chrono::seconds(20), [&] { return !tasks_.empty(); })) return false;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
};

// A blocking pool: a thread per job, all joined at the end.
class ThreadPerJob {
public:
    // Joins every job thread; Rig resets its updater first, so no job is still working for an
    // updater that is gone.
    ~ThreadPerJob() {
        for (auto& t : threads_) t.join();
    }
    // The lambda captures `this`, so this object must outlive every job handed out. Each job gets
    // a fresh std::thread that stays joinable until the destructor runs.
    RunBlocking runner() {
        return [this](std::function<void()> job) { threads_.emplace_back(std::move(job)); };
    }

private:
    std::vector<std::thread> threads_;
};

// Chooses the blocking-job strategy Rig gives the updater: `pooled` runs jobs on ThreadPerJob
// threads and posts results to the OwnerQueue; `own_thread` passes only the poster to
// own_thread_blocking_jobs.
enum class Jobs { pooled, own_thread };

// One answer of the updater: on the updater's thread, perhaps after a blocking job.
struct Answer {
    std::shared_ptr<OwnerQueue> owner;  // none: the answer comes at once
    std::promise<CommandOutcome> promise;
    std::future<CommandOutcome> future = promise.get_future();
    // Captures `this`, so an Answer must not move once its reply has been handed out; a second
    // reply would make set_value throw std::future_error.
    desktop::ReplyFn reply() {
        return [this](CommandOutcome outcome) { promise.set_value(std::move(outcome)); };
    }
    // With an owner, runs posted tasks until the promise is set. Without one, the answer must
    // already be there. On failure it records the expectation and returns a placeholder error
    // instead of blocking in future.get().
    CommandOutcome get() {
        if (owner) {
            EXPECT_TRUE(owner->run_until([this] { return ready(); }));
        }
        EXPECT_TRUE(ready()) << "no answer came from the updater";
        if (!ready()) return CommandError{"<no answer>"};
        return future.get();
    }
    // A zero-length wait only polls the future's state and never blocks.
    bool ready() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// Turns either alternative into one comparable string, for example "null" for an empty reply or
// "error: " followed by the text.
std::string reply_json(const CommandOutcome& outcome) {
    if (auto* error = std::get_if<CommandError>(&outcome)) return "error: " + error->text;
    return std::get<CommandReply>(outcome).to_json();
}

// For a successful reply it returns "no error: " plus the reply's JSON, so a failed comparison
// shows what came back instead of an error.
std::string error_of(const CommandOutcome& outcome) {
    auto* error = std::get_if<CommandError>(&outcome);
    return error ? error->text : "no error: " + std::get<CommandReply>(outcome).to_json();
}

// An installed 0.34.0, a release key, the 0.35.0 package signed with it, and an updater.
struct Rig {
    // `temp` is declared first because the three paths below are built from it in their
    // initializers.
    TempFolder temp;
    fs::path install = temp / "Velmara";
    fs::path downloads = temp / "downloads";
    TestKey key = TestKey::make(temp.path(), "release");
    fs::path package = temp / "velmara-0.35.0.tar.gz";
    ScriptedHttp http;
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
    // Atomic because the `install_failed` callback may run on a job thread while the test reads
    // the count.
    std::atomic<int> install_failures{0};
    std::shared_ptr<OwnerQueue> owner = std::make_shared<OwnerQueue>();
    ThreadPerJob pool;
    std::unique_ptr<Updater> updater;
    desktop::CommandTable table;  // the page's commands, with the updater's operations registered

    // `adjust` runs after every default is set, so a test can override any setting, including the
    // key and the clock.
    explicit Rig(std::function<void(UpdaterSettings&)> adjust = {}, Jobs jobs = Jobs::pooled) {
        fs::create_directories(install);
        fs::create_directories(downloads);
        write_file(temp / "installed.tar.gz", make_archive(package_tree("0.34.0")));
        write_file(package, make_archive(package_tree("0.35.0")));
        // The installed archive goes through PackageFile and unpack_package, so the install folder
        // starts out laid out as an unpacked 0.34.0 package.
        auto file = PackageFile::create(temp.path()).value();
        EXPECT_TRUE(file->append(read_file(temp / "installed.tar.gz")).ok());
        EXPECT_TRUE(unpack_package(file->descriptor(), install).ok());
        UpdaterSettings settings;
        settings.endpoint = "https://updates.example/latest.json?current_version=0.34.0";
        settings.running_version = {0, 34, 0, "", ""};
        settings.public_key = key.setting();
        settings.executable = install / "bin/velmara-desktop";
        settings.download_folder = downloads;
        settings.install_failed = [this] { ++install_failures; };
        if (adjust) adjust(settings);
        // Both strategies post their results to the same OwnerQueue, so `Answer::get` drains them
        // the same way.
        updater = std::make_unique<Updater>(std::move(settings), http, events,
                                            jobs == Jobs::pooled
                                                ? pooled_blocking_jobs(pool.runner(), OwnerQueue::poster(owner))
                                                : own_thread_blocking_jobs(OwnerQueue::poster(owner)));
        // Registers the updater's commands under names such as "updater:check". Dispatch returns
        // false for names that are not registered, as KeepsItsResourcesApart shows.
        register_operations(table, *updater);
    }

    bool dispatch(desktop::CommandRequest request, desktop::ReplyFn reply) {
        return table.dispatch(std::move(request), std::move(reply));
    }

    // Builds an update document with a single linux-x86_64 platform whose signature member is the
    // base64 of the given signature file; `version` lets tests offer older or equal versions.
    json document(const std::string& signature_file, const std::string& version = "0.35.0") {
        return {{"version", version},
                {"notes", "Notes"},
                {"pub_date", "2025-06-01T10:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", "https://updates.example/p.tar.gz"}, {"signature", base64(signature_file)}}}}}};
    }

    ~Rig() { updater.reset(); }  // before the pool joins its threads

    // The Answer lives on this stack frame, so `get` must see the reply (or give up after its 20 s
    // wait) before the call returns.
    CommandOutcome call(const std::string& name, const json& args) {
        Answer answer;
        answer.owner = owner;
        EXPECT_TRUE(dispatch({name, args.dump(), nullptr}, answer.reply()));
        return answer.get();
    }

    // A check answered with `document`; the update's resource id, or the outcome when it is none.
    CommandOutcome check(const json& document) {
        Answer answer;
        dispatch({"updater:check", R"({"headers":[["Cache-Control","no-cache"],["Pragma","no-cache"]],"timeout":30000})", nullptr},
                          answer.reply());
        EXPECT_EQ(http.fetches.size(), 1u);
        auto fetch = std::move(http.fetches.back());
        http.fetches.clear();
        fetch.done(document.dump());
        return answer.get();
    }
    // In a fresh Rig the first update checked gets resource id 1, as the tests that use `rid` 1
    // directly rely on.
    std::uint64_t checked_rid(const std::string& signature_file) {
        auto outcome = check(document(signature_file));
        EXPECT_TRUE(std::holds_alternative<CommandReply>(outcome)) << reply_json(outcome);
        return json::parse(std::get<CommandReply>(outcome).to_json()).at("rid").get<std::uint64_t>();
    }

    // Starts a download of update `rid`; the test then plays the server.
    Answer* start_download(std::uint64_t rid, const std::string& operation = "updater:download") {
        answers.push_back(std::make_unique<Answer>());
        answers.back()->owner = owner;
        dispatch({operation, json{{"rid", rid}}.dump(), nullptr}, answers.back()->reply());
        return answers.back().get();
    }
    // Plays the server: announces the length (or none), sends `piece`-sized parts and ends at the
    // first refusal by passing that refusal to `finished`. For example, 250 bytes in pieces of 100
    // arrive as 100, 100 and 50.
    void serve(const std::string& bytes, std::size_t piece = 4096, bool announce = true) {
        ASSERT_EQ(http.downloads.size(), 1u);
        // Like a transport, let go of the handlers once the transfer is over.
        auto handlers = std::move(http.downloads.back().handlers);
        http.downloads.clear();
        // Passing nullopt lets tests cover a server that gives no length, which the updater
        // reports as a null contentLength.
        auto started = handlers.started(announce ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt);
        if (!started) return handlers.finished(started);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            auto taken = handlers.received(std::string_view(bytes).substr(at, piece));
            if (!taken) return handlers.finished(taken);
        }
        handlers.finished(Done{});
    }

    // Descriptors of this process that still point into the download folder.
    int open_downloads() const {
        int open = 0;
        for (auto& fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            if (fs::read_symlink(fd.path(), ignored).string().rfind(downloads.string(), 0) == 0) ++open;
        }
        return open;
    }

    std::vector<std::unique_ptr<Answer>> answers;
};

// The URL comes from the settings, while the headers and the 30000 ms timeout come from the page's
// arguments. Fetches are capped at 1 MiB. In the reply, date comes from pub_date, body from notes,
// and rawJson is the whole document.
TEST(Updater, ChecksTheEndpointWithThePagesHeadersAndLimit) {
    Rig rig;
    Answer answer;
    rig.dispatch({"updater:check", R"({"headers":[["Cache-Control","no-cache"],["Pragma","no-cache"]],"timeout":30000})", nullptr},
                          answer.reply());
    ASSERT_EQ(rig.http.fetches.size(), 1u);
    const auto& request = rig.http.fetches[0].request;
    EXPECT_EQ(request.url, "https://updates.example/latest.json?current_version=0.34.0");
    EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}}));
    EXPECT_EQ(request.time_limit, std::chrono::milliseconds(30000));
    EXPECT_EQ(rig.http.fetches[0].max_bytes, 1024u * 1024);
    const auto signature = rig.key.sign(rig.package, "version:0.35.0");
    rig.http.fetches[0].done(rig.document(signature).dump());
    auto reply = json::parse(std::get<CommandReply>(answer.get()).to_json());
    EXPECT_EQ(reply.at("rid"), 1);
    EXPECT_EQ(reply.at("currentVersion"), "0.34.0");
    EXPECT_EQ(reply.at("version"), "0.35.0");
    EXPECT_EQ(reply.at("date"), "2025-06-01T10:00:00Z");
    EXPECT_EQ(reply.at("body"), "Notes");
    EXPECT_EQ(reply.at("rawJson"), rig.document(signature));
}

// Comparing the dump with the original text shows that no number changed kind: 1e+20 stays a
// float, 1.0 keeps its fraction, and -5 and 7 stay integers.
TEST(Updater, HandsThePageTheDocumentsOwnMembersWithTheirKindOfNumber) {
    Rig rig;
    auto document = rig.document(rig.key.sign(rig.package, "version:0.35.0"));
    const std::string extra = R"({"big":1e+20,"fraction":1.0,"list":[true,"x",null],"negative":-5,"whole":7})";
    document["extra"] = json::parse(extra);
    auto reply = json::parse(std::get<CommandReply>(rig.check(document)).to_json());
    EXPECT_EQ(reply.at("rawJson").at("extra").dump(), extra);
    EXPECT_EQ(reply.at("rawJson"), document);
}

// An equal or older version answers null instead of an update. A check with no arguments still
// gets 30000 ms, and a transport error's text is passed on unchanged.
TEST(Updater, AnswersNullWhenNothingIsNewerAndPassesErrorsOn) {
    Rig rig;
    const auto signature = rig.key.sign(rig.package, "version:0.34.0");
    EXPECT_EQ(reply_json(rig.check(rig.document(signature, "0.34.0"))), "null");
    EXPECT_EQ(reply_json(rig.check(rig.document(signature, "0.33.0"))), "null");
    Answer answer;
    rig.dispatch({"updater:check", "{}", nullptr}, answer.reply());
    EXPECT_EQ(rig.http.fetches.back().request.time_limit, std::chrono::milliseconds(30000));
    rig.http.fetches.back().done(ErrorText{"update check failed: SSL handshake failed"});
    EXPECT_EQ(error_of(answer.get()), "update check failed: SSL handshake failed");
}

// Only the first 37 characters of the wrong-key error are fixed, so what follows them is not part
// of the test.
TEST(Updater, RefusesAtTheCheckAnOfferItsSignatureDoesNotVouchFor) {
    Rig rig;
    const auto other = TestKey::make(rig.temp.path(), "other");
    EXPECT_EQ(error_of(rig.check(rig.document(other.sign(rig.package, "version:0.35.0")))).substr(0, 37),
              "the update is signed with another key");
    EXPECT_EQ(error_of(rig.check(rig.document(rig.key.sign(rig.package, "version:0.33.0")))),
              "the update package is signed as version 0.33.0, not 0.35.0");
    auto changed = rig.key.sign(rig.package, "version:0.33.0");
    // 14 is the length of "version:0.33.0", so the trusted comment is rewritten in place while its
    // signature is left as it was; the check must catch that edit.
    changed.replace(changed.find("version:0.33.0"), 14, "version:0.35.0");
    EXPECT_EQ(error_of(rig.check(rig.document(changed))), "the update signature's trusted comment does not verify");
}

// Runs three cases: current signature with pooled jobs, legacy signature with pooled jobs, and
// current signature with the updater's own thread. An interval of 0 makes every piece report.
TEST(Updater, DownloadsWithProgressVerifiesAndInstalls) {
    for (auto [legacy, jobs] : {std::pair{false, Jobs::pooled}, std::pair{true, Jobs::pooled},
                                std::pair{false, Jobs::own_thread}}) {
        Rig rig([](UpdaterSettings& s) { s.progress_interval = std::chrono::milliseconds(0); }, jobs);
        const auto rid = rig.checked_rid(rig.key.sign(rig.package, "version:0.35.0", legacy));
        auto* download = rig.start_download(rid);
        ASSERT_EQ(rig.http.downloads.size(), 1u);
        EXPECT_EQ(rig.http.downloads[0].request.url, "https://updates.example/p.tar.gz");
        EXPECT_EQ(rig.http.downloads[0].request.time_limit, std::chrono::milliseconds(60000));
        const auto bytes = read_file(rig.package);
        rig.serve(bytes, 100);
        // The package gets resource id 2, the id after the update's id 1, and install later names
        // both ids.
        const auto package_rid = std::get<CommandReply>(download->get()).to_json();
        EXPECT_EQ(package_rid, "2");

        auto events = rig.events->taken();
        // This rounds up, for example 250 bytes gives 3 pieces; the events are Started, one
        // Progress per piece, and Finished.
        const auto pieces = (bytes.size() + 99) / 100;
        ASSERT_EQ(events.size(), pieces + 2);
        EXPECT_EQ(events.front(), "updater:download-progress {\"data\":{\"contentLength\":" + std::to_string(bytes.size()) +
                                      "},\"event\":\"Started\",\"rid\":1}");
        EXPECT_EQ(events[1], "updater:download-progress {\"data\":{\"chunkLength\":100},\"event\":\"Progress\",\"rid\":1}");
        EXPECT_EQ(events.back(), "updater:download-progress {\"event\":\"Finished\",\"rid\":1}");

        EXPECT_FALSE(rig.updater->installed());
        EXPECT_EQ(reply_json(rig.call("updater:install", {{"rid", rid}, {"bytesRid", 2}})), "null");
        EXPECT_TRUE(rig.updater->installed());
        EXPECT_EQ(read_file(rig.install / "bin/velmara-desktop"), "#!/bin/sh\necho 0.35.0\n");
        EXPECT_EQ(reply_json(rig.call("resources:close", {{"rid", 2}})), "null");
        EXPECT_EQ(rig.open_downloads(), 0);
        // Installed once: a second install waits for the restart.
        EXPECT_EQ(error_of(rig.call("updater:download", {{"rid", rid}})), "an update is already installed; restart Velmara to use it");
    }
}

// With a 50 ms interval and a fake clock: the piece at 0 ms reports 100 at once; 10 and 20 ms are
// held and go out with 60 ms as 300; 70 ms is held until 200 ms, which reports 200. The rest
// arrives at 200 ms too, inside the interval, so finishing flushes it as size minus 600.
TEST(Updater, ReportsProgressAtMostOncePerInterval) {
    auto now = std::chrono::steady_clock::time_point{};
    Rig rig([&](UpdaterSettings& s) {
        s.progress_interval = std::chrono::milliseconds(50);
        s.clock = [&] { return now; };
    });
    const auto rid = rig.checked_rid(rig.key.sign(rig.package, "version:0.35.0"));
    auto* download = rig.start_download(rid);
    // The handlers are driven directly instead of through `serve`, so the clock can move between
    // pieces.
    auto handlers = std::move(rig.http.downloads[0].handlers);
    rig.http.downloads.clear();
    const auto bytes = read_file(rig.package);
    ASSERT_TRUE(handlers.started(bytes.size()).ok());
    std::size_t at = 0;
    for (int ms : {0, 10, 20, 60, 70, 200}) {  // a piece of 100 bytes at each of these times
        now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms);
        ASSERT_TRUE(handlers.received(std::string_view(bytes).substr(at, 100)).ok());
        at += 100;
    }
    ASSERT_TRUE(handlers.received(std::string_view(bytes).substr(at)).ok());  // the rest, at once
    handlers.finished(Done{});
    EXPECT_EQ(reply_json(download->get()), "2");
    const auto prefix = std::string("updater:download-progress {\"data\":{\"chunkLength\":");
    EXPECT_EQ(rig.events->taken(),
              (std::vector<std::string>{
                  "updater:download-progress {\"data\":{\"contentLength\":" + std::to_string(bytes.size()) +
                      "},\"event\":\"Started\",\"rid\":1}",
                  prefix + "100},\"event\":\"Progress\",\"rid\":1}",  // 0 ms
                  prefix + "300},\"event\":\"Progress\",\"rid\":1}",  // 60 ms: with 10 and 20
                  prefix + "200},\"event\":\"Progress\",\"rid\":1}",  // 200 ms: with 70
                  prefix + std::to_string(bytes.size() - 600) + "},\"event\":\"Progress\",\"rid\":1}",  // flushed
                  "updater:download-progress {\"event\":\"Finished\",\"rid\":1}"}));
}

// One call downloads and installs and answers null, with no package id. Serving unannounced in a
// single 1 MiB piece makes Started carry a null contentLength.
TEST(Updater, DownloadAndInstallIsOneOperation) {
    Rig rig;
    const auto rid = rig.checked_rid(rig.key.sign(rig.package, "version:0.35.0"));
    auto* answer = rig.start_download(rid, "updater:download-and-install");
    rig.serve(read_file(rig.package), 1 << 20, false);
    EXPECT_EQ(reply_json(answer->get()), "null");
    EXPECT_EQ(rig.events->taken().front(), "updater:download-progress {\"data\":{\"contentLength\":null},\"event\":\"Started\",\"rid\":1}");
    EXPECT_EQ(read_file(rig.install / "bin/velmara-desktop"), "#!/bin/sh\necho 0.35.0\n");
    EXPECT_EQ(rig.open_downloads(), 0);
}

// Each corruption is tried with both signature formats. The expected results are the same error,
// no open descriptor, an empty download folder and an untouched install. The same update then
// downloads cleanly, and its package still gets id 2.
TEST(Updater, RefusesADownloadThatDoesNotVerifyAndKeepsNothing) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> bytes;
        const char* error;
    };
    const std::vector<Case> cases{
        {"tampered byte", [](const std::string& b) { auto t = b; t[t.size() / 2] ^= 0x20; return t; },
         "the update package's signature does not verify"},
        {"cut short", [](const std::string& b) { return b.substr(0, b.size() - 1); },
         "the update package's signature does not verify"},
        {"one byte more", [](const std::string& b) { return b + "x"; }, "the update package's signature does not verify"},
    };
    for (bool legacy : {false, true}) {
        for (const auto& c : cases) {
            Rig rig;
            const auto before = snapshot(rig.install);
            const auto rid = rig.checked_rid(rig.key.sign(rig.package, "version:0.35.0", legacy));
            auto* answer = rig.start_download(rid);
            rig.serve(c.bytes(read_file(rig.package)));
            EXPECT_EQ(error_of(answer->get()), c.error) << c.name;
            EXPECT_EQ(rig.open_downloads(), 0) << c.name;
            EXPECT_TRUE(fs::is_empty(rig.downloads)) << c.name;
            EXPECT_EQ(snapshot(rig.install), before) << c.name;
            // The update may be downloaded again.
            auto* again = rig.start_download(rid);
            rig.serve(read_file(rig.package));
            EXPECT_EQ(reply_json(again->get()), "2") << c.name;
        }
    }
}

// With 1001 bytes against a bound of 1000, an announced length is refused at started, before even
// a Started event. Unannounced, ten 100-byte pieces reach exactly 1000 and the 1-byte eleventh
// piece crosses the bound.
TEST(Updater, BoundsTheDownload) {
    Rig rig([](UpdaterSettings& s) { s.max_package_bytes = 1000; });
    const auto rid = rig.checked_rid(rig.key.sign(rig.package, "version:0.35.0"));
    const std::string big(1001, 'x');
    auto* announced = rig.start_download(rid);
    rig.serve(big);  // refused at its announced length
    EXPECT_EQ(error_of(announced->get()), "the update package is larger than 1000 bytes");
    EXPECT_EQ(rig.events->taken(), std::vector<std::string>{});
    auto* streamed = rig.start_download(rid);
    rig.serve(big, 100, false);  // refused when it passes the bound
    EXPECT_EQ(error_of(streamed->get()), "the update package is larger than 1000 bytes");
    EXPECT_EQ(rig.open_downloads(), 0);
}

// Part way through, the package is held by one descriptor with no name in the folder, so the
// folder looks empty. The transport's error comes back verbatim and the descriptor is closed.
TEST(Updater, PassesATransportFailureOnAndKeepsNothing) {
    Rig rig;
    const auto rid = rig.checked_rid(rig.key.sign(rig.package, "version:0.35.0"));
    auto* answer = rig.start_download(rid);
    auto handlers = std::move(rig.http.downloads[0].handlers);
    rig.http.downloads.clear();
    ASSERT_TRUE(handlers.started(5000).ok());
    ASSERT_TRUE(handlers.received(std::string(2000, 'p')).ok());
    EXPECT_EQ(rig.open_downloads(), 1);  // the download in progress, without a name
    EXPECT_TRUE(fs::is_empty(rig.downloads));
    handlers.finished(ErrorText{"update download failed: the server sent 2000 of 5000 bytes"});
    EXPECT_EQ(error_of(answer->get()), "update download failed: the server sent 2000 of 5000 bytes");
    EXPECT_EQ(rig.open_downloads(), 0);
}

// A file added after the download makes the install fail. The error names the stray path, the
// install_failed callback runs once, the install folder is unchanged and `installed` stays false.
TEST(Updater, AFailedInstallSaysSoAndBringsTheShellBack) {
    Rig rig;
    const auto rid = rig.checked_rid(rig.key.sign(rig.package, "version:0.35.0"));
    auto* download = rig.start_download(rid);
    rig.serve(read_file(rig.package));
    ASSERT_EQ(reply_json(download->get()), "2");
    write_file(rig.install / "bin/stray", "x");  // the install folder changed meanwhile
    const auto before = snapshot(rig.install);
    auto failed = error_of(rig.call("updater:install", {{"rid", rid}, {"bytesRid", 2}}));
    EXPECT_NE(failed.find("holds bin/stray, which is not part of Velmara's package"), std::string::npos) << failed;
    EXPECT_EQ(rig.install_failures, 1);
    EXPECT_EQ(snapshot(rig.install), before);
    EXPECT_FALSE(rig.updater->installed());
}

// The stray file is already there at download time, so the download is refused before any HTTP
// request is made.
TEST(Updater, RefusesToDownloadForAnInstallItCannotReplace) {
    Rig rig;
    write_file(rig.install / "bin/stray", "x");
    const auto rid = rig.checked_rid(rig.key.sign(rig.package, "version:0.35.0"));
    auto error = error_of(rig.call("updater:download", {{"rid", rid}}));
    EXPECT_NE(error.find("holds bin/stray"), std::string::npos) << error;
    EXPECT_TRUE(rig.http.downloads.empty());
}

// A second download of an update in progress is refused. Install rejects mismatched or unknown
// ids. A closed update can be neither closed again nor downloaded. Unregistered command names make
// dispatch return false.
TEST(Updater, KeepsItsResourcesApart) {
    Rig rig;
    const auto rid = rig.checked_rid(rig.key.sign(rig.package, "version:0.35.0"));
    auto* download = rig.start_download(rid);
    EXPECT_EQ(error_of(rig.call("updater:download", {{"rid", rid}})), "this update is already being downloaded or installed");
    rig.serve(read_file(rig.package));
    ASSERT_EQ(reply_json(download->get()), "2");
    EXPECT_EQ(error_of(rig.call("updater:install", {{"rid", 7}, {"bytesRid", 2}})), "the downloaded package does not belong to update 7");
    EXPECT_EQ(error_of(rig.call("updater:install", {{"rid", rid}, {"bytesRid", 9}})), "resource id 9 is not a downloaded update");
    EXPECT_EQ(error_of(rig.call("updater:download", {{"rid", 2}})), "resource id 2 is not an open update");
    EXPECT_EQ(reply_json(rig.call("resources:close", {{"rid", rid}})), "null");
    EXPECT_EQ(error_of(rig.call("resources:close", {{"rid", rid}})), "resource id 1 is not open");
    EXPECT_EQ(error_of(rig.call("updater:download", {{"rid", rid}})), "resource id 1 is not an open update");
    EXPECT_FALSE(rig.dispatch({"updater:uninstall", "{}", nullptr}, [](CommandOutcome) {}));
    EXPECT_FALSE(rig.dispatch({"place_call", "{}", nullptr}, [](CommandOutcome) {}));
}

// Each malformed argument gets its own error, including a header value carrying CR LF, and none
// reaches HTTP. Headers are limited to 64 pairs and timeouts to 1 through 600000 ms.
TEST(Updater, ChecksThePagesArguments) {
    Rig rig;
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"headers":"Cache-Control: no-cache"})", "invalid args for updater:check: headers must be a list of at most 64 [name, value] pairs"},
        {R"({"headers":[["Cache-Control"]]})", "invalid args for updater:check: headers must be a list of at most 64 [name, value] pairs"},
        {R"({"headers":[["X-A","b\r\nHost: evil"]]})", "invalid args for updater:check: the header \"X-A\" is not a valid HTTP header"},
        {R"({"headers":[["Bad Name","x"]]})", "invalid args for updater:check: the header \"Bad Name\" is not a valid HTTP header"},
        {R"({"timeout":0})", "invalid args for updater:check: timeout must be a number of milliseconds from 1 to 600000"},
        {R"({"timeout":-5})", "invalid args for updater:check: timeout must be a number of milliseconds from 1 to 600000"},
        {R"({"timeout":"30000"})", "invalid args for updater:check: timeout must be a number of milliseconds from 1 to 600000"},
        {"[]", "invalid args for updater:check: not a JSON object"},
    };
    for (const auto& [args, error] : cases) {
        Answer answer;
        rig.dispatch({"updater:check", args, nullptr}, answer.reply());
        EXPECT_EQ(error_of(answer.get()), error) << args;
    }
    EXPECT_TRUE(rig.http.fetches.empty());
    EXPECT_EQ(error_of(rig.call("updater:download", json::object())), "invalid args for updater:download: rid must be a resource id");
    EXPECT_EQ(error_of(rig.call("updater:install", {{"rid", 1}})), "invalid args for updater:install: rid and bytesRid must be resource ids");
}

TEST(Updater, IsOffWithoutAPublicKey) {
    // Both an empty key and a non-empty one from the list are expected to leave the updater off;
    // only the first 39 characters of the error are compared, and no fetch is made.
    for (std::string key : {std::string(), std::string("bm90IGEga2V5")}) {
        Rig rig([&](UpdaterSettings& s) { s.public_key = key; });
        auto error = error_of(rig.call("updater:check", json::object()));
        EXPECT_EQ(error.substr(0, 39), "updates are not available in this build") << error;
        EXPECT_TRUE(rig.http.fetches.empty());
    }
}

}  // namespace
}  // namespace velmara::updates
