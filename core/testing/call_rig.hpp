#pragma once
// The call test rig as seen from a test program that infra/netns/run-in-rig.sh started inside the
// "ours" network namespace: the rig's environment, a GoogleTest fixture that skips outside the rig,
// and handles on the peers (kamailio, baresip, sipp) and on packet captures. Everything runs in the
// rig's two namespaces; nothing reaches any other network.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/testing/audio_check.hpp"

namespace velmara::rig {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The environment contract of infra/netns/README.md.
struct RigEnvironment {
    std::filesystem::path dir;       // VELMARA_RIG_DIR
    std::filesystem::path tools;     // VELMARA_RIG_TOOLS (infra/netns)
    std::filesystem::path sipp_dir;  // VELMARA_RIG_SIPP_DIR
    std::string ns_ours, ns_peer, iface;
    std::string our_ip, peer_ip, registrar, domain;
    std::uint16_t udp_port = 0, ws_port = 0, wss_port = 0, tls_port = 0;
    std::string ws_url, wss_url;
    std::filesystem::path ca_file;
    std::string password, user;
    std::string kamailio_ctl;  // "unix:<path>" for kamcmd -s
    std::filesystem::path kamailio_log;
    std::string baresip_user, baresip_uri;
    std::string baresip_ctrl_host;
    std::uint16_t baresip_ctrl_port = 0, baresip_sip_port = 0;
    int baresip_tone_hz = 0;
    std::filesystem::path baresip_record_dir, baresip_log;

    // "sip:<user>@<domain>".
    std::string uri_of(std::string_view user_name) const;

    // Line settings for `user_name` (our line's user when empty) as VELMARA_SIP_* pairs:
    // transport "ws" (ws://), "wss" (wss://) or "tls" (SIP over TLS to the registrar).
    std::vector<std::pair<std::string, std::string>> line_env(std::string_view transport,
                                                              std::string_view user_name = {}) const;
};

// The rig's environment, read once; nothing when the program runs outside the rig.
const std::optional<RigEnvironment>& rig_environment();

// Base fixture of every test that needs the rig: skips (with the command to run it) outside the rig.
class CallRigTest : public ::testing::Test {
protected:
    void SetUp() override;
    const RigEnvironment& rig() const { return *rig_environment(); }
};

// Polls `done` every `step` until it holds or `limit` passes; gives its last value.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 50ms);

// ---- processes -------------------------------------------------------------------------------

struct CommandResult {
    int status = -1;  // exit status; -1 when it could not start, was killed or ran out of time
    std::string output;  // standard output and standard error together
};

// Runs a program (argv[0] looked up in PATH) to its end, at most `limit`.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s);

// The same argv run in the peer namespace ("ip netns exec <peer> ...").
std::vector<std::string> in_peer_namespace(std::vector<std::string> argv);

// A child process with its output in a file; ended by its pid (SIGTERM, then SIGKILL) when dropped.
class ChildProcess {
public:
    ChildProcess() = default;
    static Result<ChildProcess> start(const std::vector<std::string>& argv, const std::filesystem::path& output);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status once it ended within `limit` (-1 when killed by a signal).
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // Sends `signal`, waits up to `grace`, then kills; gives the exit status.
    int stop(int signal = 15, std::chrono::milliseconds grace = 3s);
    const std::filesystem::path& output_path() const { return output_; }
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path output_;
};

std::string read_file(const std::filesystem::path& path);

// ---- kamailio --------------------------------------------------------------------------------

// The contact addresses kamailio holds for `user` (empty when none).
std::vector<std::string> kamailio_contacts(std::string_view user);

// Stops kamailio (a registrar that goes away), and starts it again with the same settings. A new
// kamailio has an empty location table: every line, baresip's too, must register again.
Status stop_kamailio();
Status start_kamailio();

// ---- baresip ---------------------------------------------------------------------------------

// baresip's ctrl_tcp: commands and events as netstring JSON over one TCP connection. baresip keeps
// one control connection: a second Baresip replaces the first one.
class Baresip {
public:
    static Result<Baresip> connect();
    Baresip(Baresip&& other) noexcept;
    Baresip& operator=(Baresip&& other) noexcept;
    ~Baresip();

    // Sends a command of baresip's menu ("dial", "hangup", "accept", "reginfo", "listcalls" ...) and
    // waits for its response ({"response":true,"ok":...,"data":...}). Events that arrive meanwhile
    // are kept for next_event.
    Result<nlohmann::json> command(std::string_view name, std::string_view params = {},
                                   std::chrono::milliseconds limit = 5s);
    Status dial(std::string_view uri);
    Status hangup();
    Status accept();

    // The next event ({"event":true,"type":"CALL_ESTABLISHED","class":"call","peeruri":...}).
    std::optional<nlohmann::json> next_event(std::chrono::milliseconds limit);
    // Events are read until one of type `type` comes; the skipped ones are returned in `skipped`.
    std::optional<nlohmann::json> wait_event(std::string_view type, std::chrono::milliseconds limit,
                                             std::vector<nlohmann::json>* skipped = nullptr);

    // baresip's recordings, oldest first: "-dec.wav" files hold what it received, "-enc.wav" what it sent.
    static std::vector<std::filesystem::path> recordings(bool received);

private:
    explicit Baresip(int fd) : fd_(fd) {}
    std::optional<nlohmann::json> read_message(Clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    std::deque<nlohmann::json> events_;
    std::uint64_t next_token_ = 1;
};

// ---- Linphone ---------------------------------------------------------------------------------

// Linphone's command-line daemon (Debian linphone-cli, `linphone-daemon --pipe`) as a far end in the
// peer namespace: its own configuration and unix control socket in $VELMARA_RIG_DIR/linphone-<user>/,
// SIP over UDP on the peer address, registered at kamailio as `user`. Its speaker is ALSA's null
// device, and what it plays (the audio Linphone received) also goes to files, read by heard(); it
// has no microphone. Once a call's streams run, play_tone() sends a sine of kToneHz from a WAV
// file (the daemon's in-call player). Commands and answers are the daemon's text ("Status: Ok" ...);
// call states and events are liblinphone's names ("LinphoneCallStreamsRunning", ...).
class Linphone {
public:
    static constexpr int kToneHz = 700;
    static constexpr std::uint16_t kSipPort = 5090;

    // Starts the daemon and returns once kamailio holds its binding (or fails, with its log).
    static Result<Linphone> start(std::string_view user = "carol", std::uint16_t sip_port = kSipPort);
    Linphone(Linphone&& other) noexcept;
    Linphone& operator=(Linphone&& other) noexcept;
    ~Linphone();

    // Sends one command line and gives the daemon's answer; an answer "Status: Error" is an error
    // carrying its reason.
    Result<std::string> command(std::string_view line, std::chrono::milliseconds limit = 10s);
    // Places a call; gives its id.
    Result<int> call(std::string_view uri);
    Status answer(int id);
    Status pause(int id);
    Status resume(int id);
    Status terminate(int id);
    Status play_tone(int id);
    // The call's state ("LinphoneCallStreamsRunning" ...), nothing when the daemon knows no such call.
    std::optional<std::string> state(int id);
    // Polls the call's state until it is `wanted` or `limit` passes.
    bool wait_state(int id, std::string_view wanted, std::chrono::milliseconds limit);
    // Pops the daemon's queued events until a call event `event` comes ("LinphoneCallIncomingReceived"
    // ...); gives that call's id.
    std::optional<int> wait_call_event(std::string_view event, std::chrono::milliseconds limit);
    // Sends a keypad key ("0"-"9", "*", "#", "A"-"D") in the current call as RFC 4733 events
    // (liblinphone's default); returns once its last packet has gone. Linphone also plays the key
    // into its own speaker.
    Status send_key(char key);
    // The keys Linphone reported receiving, in order (its "receiving-tone" events), once at least
    // `count` came or `limit` passed.
    std::string wait_keys(std::size_t count, std::chrono::milliseconds limit);
    // What Linphone played (its speaker's output), one recording per opening of the card, in
    // order: a call's audio until Linphone holds it or it ends; a tone of Linphone's own while it
    // holds; the call's audio again once it resumes. Each is complete once the card has closed.
    Result<std::vector<WavAudio>> heard() const;
    std::string user() const { return user_; }
    // The daemon's log (liblinphone's messages, the SDP it sent and received).
    std::string log() const;

private:
    Linphone() = default;

    std::string user_;
    std::filesystem::path dir_;
    std::filesystem::path tone_;
    ChildProcess process_;
    int fd_ = -1;
    std::string keys_;  // received keys, seen while popping events

    // Pops one queued event; gives its text, empty when none is queued. Keys are kept in keys_.
    std::string pop_event();
};

// ---- sipp ------------------------------------------------------------------------------------

// One sipp scenario of infra/netns/sipp run in the peer namespace by infra/netns/sipp.sh.
class Sipp {
public:
    enum class Mode { Uas, Uac };

    // As UAS, kamailio routes INVITEs for `user` to this sipp; as UAC it calls `user` through kamailio.
    // `port` 0 takes the next free one of this process. Returns once sipp listens.
    static Result<Sipp> start(Mode mode, std::string_view scenario, std::string_view user, std::uint16_t port = 0,
                              const std::vector<std::string>& extra_args = {});
    Sipp(Sipp&&) noexcept = default;
    Sipp& operator=(Sipp&&) noexcept = default;

    std::uint16_t port() const { return port_; }
    // "sip:<user>@<peer ip>:<port>": sipp's own address.
    std::string contact() const;
    // sipp's exit status once it ended within `limit`: 0 when the call followed the scenario.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    void stop() { process_.stop(); }
    // Kills sipp itself at once (SIGKILL), as a far end that vanishes: nothing more is sent, and its
    // ports close. True when there was a sipp to kill.
    bool kill_now();
    // Every message sipp sent and received (its -trace_msg file).
    std::string messages() const;
    // Unexpected messages and failures (-trace_err), and sipp's final screen.
    std::string errors() const;
    std::string screen() const;

private:
    Sipp() = default;

    std::uint16_t port_ = 0;
    std::string user_;
    std::filesystem::path stem_;
    ChildProcess process_;
};

// ---- packet capture --------------------------------------------------------------------------

// tshark capturing in one of the rig's namespaces into $VELMARA_RIG_DIR/captures/<name>.pcap.
class PacketCapture {
public:
    enum class Side { Ours, Peer };

    // Returns once tshark captures. `filter` is a capture (BPF) filter.
    static Result<PacketCapture> start(Side side, std::string_view name, std::string_view filter = "udp or tcp",
                                       std::string_view interface = "any");
    PacketCapture(PacketCapture&&) noexcept = default;
    PacketCapture& operator=(PacketCapture&&) noexcept = default;

    // Lets the last packets land, then stops tshark; gives the file. Stopping twice is harmless.
    const std::filesystem::path& stop();
    const std::filesystem::path& path() const { return path_; }

private:
    PacketCapture() = default;

    std::filesystem::path path_;
    ChildProcess process_;
    bool stopped_ = false;
};

// One row of `tshark -z rtp,streams`.
struct RtpStream {
    std::string src_ip;
    std::uint16_t src_port = 0;
    std::string dst_ip;
    std::uint16_t dst_port = 0;
    std::uint32_t ssrc = 0;
    std::string payload;  // tshark's name: "g711U", "g722", "g711A", ... (several joined by ", ")
    int packets = 0;
    int lost = 0;
    double start_s = 0, end_s = 0;
};

// One RTP packet of a capture (RTP found by heuristics on every UDP port).
struct RtpPacketInfo {
    double time_s = 0;  // since the first packet of the capture
    std::string src_ip;
    std::uint16_t src_port = 0;
    std::string dst_ip;
    std::uint16_t dst_port = 0;
    int payload_type = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    bool marker = false;
    std::string payload;  // raw bytes
};

// One SIP message of a capture, over UDP or WebSocket, byte for byte.
struct SipPacket {
    double time_s = 0;
    std::string src_ip;
    std::uint16_t src_port = 0;
    std::string dst_ip;
    std::uint16_t dst_port = 0;
    std::string text;

    std::string start_line() const;
    // The first value of a header (names compared without case; no compact forms).
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> headers(std::string_view name) const;
    std::string body() const;
    bool is_request(std::string_view method) const;  // e.g. "INFO"
    int status() const;                              // 0 for a request
};

Result<std::vector<RtpStream>> rtp_streams(const std::filesystem::path& pcap);
Result<std::vector<RtpPacketInfo>> rtp_packets(const std::filesystem::path& pcap);
// SIP over UDP and over plain WebSocket on `ws_ports` (kamailio's ws port when empty).
Result<std::vector<SipPacket>> sip_messages(const std::filesystem::path& pcap, std::vector<std::uint16_t> ws_ports = {});

// The parsers behind them, for tests of the rig itself.
std::vector<RtpStream> parse_rtp_streams(std::string_view tshark_output);
Result<std::vector<SipPacket>> parse_sip_json(std::string_view tshark_json);

}  // namespace velmara::rig
