/*
 * Tests the single-instance guard. instance_paths derives the folder, lock and socket paths,
 * make_private_folder prepares an owner-only folder, and InstanceLock holds the exclusive lock.
 * claim_single_instance either takes the lock as the first instance or hands a SecondLaunch to the
 * running one over its socket. Listener stands in for the running program: it accepts one
 * connection on a background thread and feeds it to a SecondLaunchReader, so tests can check what
 * a later launch really sent. RuntimeFolder tests each work in a fresh mkdtemp folder that is
 * removed afterwards.
 */
#include "clients/desktop-app/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace velmara::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RuntimeFolder : ::testing::Test {
    std::string runtime;
    void SetUp() override {
        char pattern[] = "/tmp/velmara-instance-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        runtime = pattern;
    }
    void TearDown() override { fs::remove_all(runtime); }
};

// A listener that takes one launch the way the running program does and answers "ok".
class Listener {
public:
    // The old socket file is unlinked first because bind fails on a path that already exists, as
    // it does when a claim left one behind.
    explicit Listener(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Backlog of 4, though the thread accepts a single connection only.
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this] {
            const int peer = ::accept(fd_, nullptr, nullptr);
            // The destructor's shutdown makes a pending accept return an error, so a test with no
            // second launch still lets the thread end.
            if (peer < 0) return;
            // A launch that connects and then sends nothing must not hold the test (and its join).
            const timeval limit{10, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buffer[4096];
            // Reads until the reader has a complete message or rejects the input, or until the
            // peer closes, fails or hits the receive timeout.
            while (reader.state() == SecondLaunchReader::State::incomplete) {
                const auto n = ::recv(peer, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            }
            // "ok" is sent only for a complete message; the (void)! discards send's result on
            // purpose.
            if (reader.state() == SecondLaunchReader::State::complete) (void)!::send(peer, "ok\n", 3, MSG_NOSIGNAL);
            ::close(peer);
        });
    }
    // shutdown comes before join so a blocked accept or recv returns, and close comes after join
    // so the thread never touches a closed descriptor.
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    // Tests read this after claim_single_instance returns HandedOver, by which point the thread
    // has already sent its answer.
    SecondLaunchReader reader;

private:
    int fd_ = -1;
    std::thread thread_;
};

TEST(InstancePaths, LiveInAFolderOfTheIdentifierUnderTheRuntimeFolder) {
    // The trailing slash of the runtime folder is not repeated in the joined paths.
    auto paths = instance_paths("/run/user/1000/", "com.velmara.desktop");
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->folder, "/run/user/1000/com.velmara.desktop");
    EXPECT_EQ(paths->lock_file, "/run/user/1000/com.velmara.desktop/instance.lock");
    EXPECT_EQ(paths->socket, "/run/user/1000/com.velmara.desktop/instance.sock");
    // A null, empty or relative runtime folder gives no paths, and so does a 121-character one,
    // whose socket path would exceed the 108 bytes a Linux sun_path holds.
    EXPECT_FALSE(instance_paths(nullptr, "com.velmara.desktop"));
    EXPECT_FALSE(instance_paths("", "com.velmara.desktop"));
    EXPECT_FALSE(instance_paths("run/user/1000", "com.velmara.desktop"));
    EXPECT_FALSE(instance_paths(("/" + std::string(120, 'x')).c_str(), "com.velmara.desktop"));
}

TEST_F(RuntimeFolder, ThePrivateFolderIsClosedToOthersAndMustBeARealFolderOfThisUser) {
    const auto folder = runtime + "/app";
    ASSERT_TRUE(make_private_folder(folder).ok());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // A new folder is created with mode 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(make_private_folder(folder).ok());
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const auto link = runtime + "/link";
    ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
    // A symlink, even one to a good folder, a plain file and a folder whose parent is missing are
    // all refused; parents are not created.
    EXPECT_FALSE(make_private_folder(link).ok());
    const auto file = runtime + "/file";
    fs::create_directories(runtime);
    { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
    EXPECT_FALSE(make_private_folder(file).ok());
    EXPECT_FALSE(make_private_folder(runtime + "/missing/app").ok());
}

TEST_F(RuntimeFolder, TheLockIsHeldByOneAndComesFreeWhenReleased) {
    const auto path = runtime + "/instance.lock";
    auto first = InstanceLock::try_acquire(path);
    // A failure is an error result; a lock held elsewhere is an ok result holding no lock, and a
    // second attempt in the same process gets that result.
    ASSERT_TRUE(first.ok() && first->has_value());
    auto second = InstanceLock::try_acquire(path);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value());
    (*first)->release();
    auto third = InstanceLock::try_acquire(path);
    ASSERT_TRUE(third.ok() && third->has_value());
}

TEST_F(RuntimeFolder, TheLockIsNotInheritedByAProgramTheInstanceStarts) {
    const auto path = runtime + "/instance.lock";
    auto lock = InstanceLock::try_acquire(path);
    ASSERT_TRUE(lock.ok() && lock->has_value());
    // The child replaces itself with sleep; if the lock's descriptor survived the exec, the child
    // would still hold the lock after the parent released it.
    const pid_t child = ::fork();
    if (child == 0) {
        // A started program that lives on after the instance let go must not keep the lock.
        ::execl("/bin/sleep", "sleep", "2", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Timing assumption: 200 ms is taken as enough for the exec to have happened.
    std::this_thread::sleep_for(200ms);  // the child has started its program by now
    (*lock)->release();
    auto again = InstanceLock::try_acquire(path);
    EXPECT_TRUE(again.ok() && again->has_value());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(RuntimeFolder, TheFirstLaunchTakesTheLockAndALaterOneHandsItsArgumentsOver) {
    const SecondLaunch launch{{"velmara:dial?to=%2B15551234567"}, "/home/u"};
    // The first claim finds no lock holder, so it becomes the first instance and gets the paths to
    // listen on.
    auto first = claim_single_instance(runtime.c_str(), "com.velmara.desktop", launch, "velmara", 2s);
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
    const auto& paths = std::get<FirstInstance>(first).paths;

    // Listening starts only now, as the running program would after its claim; the second claim
    // connects, sends the launch and waits for "ok".
    Listener listener(paths.socket);
    auto second = claim_single_instance(runtime.c_str(), "com.velmara.desktop", launch, "velmara", 2s);
    EXPECT_TRUE(std::holds_alternative<HandedOver>(second));
    ASSERT_EQ(listener.reader.state(), SecondLaunchReader::State::complete);
    EXPECT_EQ(listener.reader.message(), launch);
}

TEST_F(RuntimeFolder, ALaunchTooLargeToSendWholeSendsItsLinksAlone) {
    auto first = claim_single_instance(runtime.c_str(), "com.velmara.desktop", {}, "velmara", 2s);
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
    Listener listener(std::get<FirstInstance>(first).paths.socket);
    // Seventy "--junk" arguments make the launch too big to send whole, so only the argument
    // carrying the "velmara" scheme is sent, with an empty working folder.
    SecondLaunch launch{std::vector<std::string>(70, "--junk"), "/"};
    launch.arguments[3] = "velmara:dial?to=1";
    auto second = claim_single_instance(runtime.c_str(), "com.velmara.desktop", launch, "velmara", 2s);
    EXPECT_TRUE(std::holds_alternative<HandedOver>(second));
    ASSERT_EQ(listener.reader.state(), SecondLaunchReader::State::complete);
    EXPECT_EQ(listener.reader.message(), (SecondLaunch{{"velmara:dial?to=1"}, ""}));
}

TEST_F(RuntimeFolder, ALaunchWaitsForAnInstanceThatHoldsTheLockButListensLater) {
    auto first = claim_single_instance(runtime.c_str(), "com.velmara.desktop", {}, "velmara", 2s);
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
    const auto socket = std::get<FirstInstance>(first).paths.socket;
    // A socket file left by an instance that died: connecting is refused until the new one listens.
    {
        // Binding and then closing leaves a socket file that refuses connections, like one left by
        // an instance that died.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    std::unique_ptr<Listener> listener;
    // The real listener appears after 300 ms, well inside the 3 s budget, so the claim has to keep
    // retrying rather than fail on the first refused connect.
    std::thread late([&] {
        std::this_thread::sleep_for(300ms);
        listener = std::make_unique<Listener>(socket);
    });
    auto second = claim_single_instance(runtime.c_str(), "com.velmara.desktop", {{"velmara:dial"}, ""}, "velmara", 3s);
    late.join();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(second));
}

TEST_F(RuntimeFolder, ALaunchRunsWhenTheHolderLetsGoAndGivesUpWhenNobodyEverListens) {
    auto first = claim_single_instance(runtime.c_str(), "com.velmara.desktop", {}, "velmara", 1s);
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
    // The first instance holds the lock but nobody listens, so a 300 ms budget runs out and the
    // claim reports HandOverFailed.
    auto failed = claim_single_instance(runtime.c_str(), "com.velmara.desktop", {}, "velmara", 300ms);
    ASSERT_TRUE(std::holds_alternative<HandOverFailed>(failed));

    // Releasing the lock part way through the 3 s budget lets the waiting claim take the lock and
    // become the first instance itself.
    std::thread quitting([&] {
        std::this_thread::sleep_for(200ms);
        std::get<FirstInstance>(first).lock.release();
    });
    auto next = claim_single_instance(runtime.c_str(), "com.velmara.desktop", {}, "velmara", 3s);
    quitting.join();
    EXPECT_TRUE(std::holds_alternative<FirstInstance>(next));
}

TEST(SingleInstance, WithoutARuntimeFolderTheProgramRunsUnguarded) {
    // A null or missing runtime folder gives no guard at all, so the program runs without
    // single-instance checks rather than failing.
    auto claim = claim_single_instance(nullptr, "com.velmara.desktop", {}, "velmara", 100ms);
    EXPECT_TRUE(std::holds_alternative<NoSingleInstance>(claim));
    claim = claim_single_instance("/nonexistent-velmara-runtime", "com.velmara.desktop", {}, "velmara", 100ms);
    EXPECT_TRUE(std::holds_alternative<NoSingleInstance>(claim));
}

}  // namespace
}  // namespace velmara::shell
