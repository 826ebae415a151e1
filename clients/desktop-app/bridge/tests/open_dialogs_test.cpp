/*
 * Tests for the list of open SIP dialogs that a run keeps so that a later run can finish calls an
 * earlier one left open. apply_dialog_change merges open, closed and owed changes into a list, and
 * owed_dialogs picks out what a given run owes. write_open_dialogs and read_open_dialogs keep the
 * list in a private JSON file. parse_open_dialogs drops each malformed item on its own, and
 * OpenDialogBook reads the file once and writes it only when its list changes. Helpers build
 * records and JSON items with one member swapped, so each table row checks one rule.
 */
#include "clients/desktop-app/bridge/open_dialogs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velmara::bridge {
namespace {

namespace fs = std::filesystem;

// Only the call id and local CSeq vary; ringing is nullopt, so every record built here stands for
// an established call.
sip::DialogRecord record(std::string call_id, std::uint32_t cseq = 2) {
    return sip::DialogRecord{std::move(call_id), "sip:1001@example.com", "sip:2002@example.com",
                             "sip:2002@198.51.100.7:5062;transport=ws", "velmara-a", "far-b",
                             {"<sip:proxy.example.com;lr>"}, cseq, std::nullopt};
}

// Opening a call id that is already listed replaces its entry instead of appending, so after the
// re-INVITE one entry remains with CSeq 3.
TEST(OpenDialogs, ACallOpenWhileItIsConnectedGoesWithItsByeAndStaysOwedWithout) {
    const std::string run = "run-1";
    std::vector<OpenDialog> dialogs = apply_dialog_change({}, record("c1"), DialogChange::open, run);
    dialogs = apply_dialog_change(dialogs, record("c1", 3), DialogChange::open, run);  // a re-INVITE
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].record.local_cseq, 3u);
    // An open dialog of the asking run is left out, because that run is still looking after it;
    // any other run id gets it back.
    EXPECT_TRUE(owed_dialogs(dialogs, run).empty());  // our own live call owes nothing yet
    // Another run (after a kill) owes it.
    EXPECT_EQ(owed_dialogs(dialogs, "run-2"), dialogs);

    // The close carries CSeq 2 while the stored entry has 3, yet the entry goes, so a close does
    // not have to match the CSeq.
    EXPECT_TRUE(apply_dialog_change(dialogs, record("c1"), DialogChange::closed, run).empty());
    const auto owed = apply_dialog_change(dialogs, record("c1", 3), DialogChange::owed, run);
    // Marking a call owed keeps its latest record, sets the owed flag and a zero alive mark, and
    // makes it owed even to its own run.
    EXPECT_EQ(owed_dialogs(owed, run), (std::vector<OpenDialog>{{record("c1", 3), run, true, 0}}));
}

TEST(OpenDialogs, AreKeptInAPrivateFileThatGoesWhenNoneIsLeft) {
    // The data folder does not exist yet and sits one level below a per-process folder, so the
    // write must create it; removing the parent first clears leftovers from an earlier run of the
    // same pid.
    const fs::path folder = fs::path(::testing::TempDir()) / ("open-dialogs-" + std::to_string(::getpid())) / "data";
    fs::remove_all(folder.parent_path());
    const std::string path = open_dialogs_path(folder.string());
    EXPECT_TRUE(read_open_dialogs(path).empty());
    // The alive mark 1700000000123 is past 32 bits, so the round trip shows it is kept whole.
    const std::vector<OpenDialog> dialogs{{record("c1"), "run-1", false, 1700000000123}, {record("c2"), "run-1", true, 0}};
    ASSERT_TRUE(write_open_dialogs(path, dialogs));
    EXPECT_EQ(read_open_dialogs(path), dialogs);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masking with 0777 drops the file-type bits: the file must be 0600 and the folder 0700.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Writing an empty list deletes the file instead of leaving an empty array behind.
    ASSERT_TRUE(write_open_dialogs(path, {}));
    EXPECT_FALSE(fs::exists(path));
    // An unparseable file reads as no dialogs rather than failing the read.
    std::ofstream(path) << "{not json";
    EXPECT_TRUE(read_open_dialogs(path).empty());
    fs::remove_all(folder.parent_path());
}

TEST(OpenDialogs, AFileReadsItsGoodDialogsAndPassesOverTheRest) {
    const fs::path folder = fs::path(::testing::TempDir()) / ("open-dialogs-items-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const std::string path = open_dialogs_path(folder.string());
    ASSERT_TRUE(write_open_dialogs(path, {{record("c1", 7), "run-1", true, 5}}));
    std::string good;
    // The writer puts the whole list on one line with no padding, so cutting the first and last
    // character leaves the single item's object.
    std::getline(std::ifstream(path), good);
    good = good.substr(1, good.size() - 2);  // the one item of the list
    // Replaces the first place `from` appears in the good item; `from` must be present, or find
    // returns npos.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string item = good;
        item.replace(item.find(from), from.size(), to);
        return item;
    };
    // Besides the good item, the list holds a nested array, a number, null, a negative CSeq, a
    // fractional CSeq, a numeric owed flag, an item without callId, and an item with an unknown
    // extra member. Only the first and last survive: each bad item is dropped alone, and unknown
    // members are ignored.
    std::ofstream(path) << "[" << good << ",[1,2],7,null,"
                        << with("\"localCseq\":7", "\"localCseq\":-1") << ","
                        << with("\"localCseq\":7", "\"localCseq\":7.5") << ","
                        << with("\"owed\":true", "\"owed\":1") << ","
                        << with("\"callId\":\"c1\",", "") << ","
                        << with("\"callId\":\"c1\"", "\"callId\":\"c2\",\"later\":{\"x\":[]}") << "]";
    EXPECT_EQ(read_open_dialogs(path),
              (std::vector<OpenDialog>{{record("c1", 7), "run-1", true, 5}, {record("c2", 7), "run-1", true, 5}}));
    // Empty text, an empty object, an unclosed array, stray bytes and text trailing a closed array
    // each read as no dialogs.
    for (const char* damaged : {"", "{}", "[", "\xEF\xBB", "[{\"callId\":\"c\xC3\"}]x"}) {
        std::ofstream(path) << damaged;
        EXPECT_TRUE(read_open_dialogs(path).empty()) << damaged;
    }
    fs::remove_all(folder);
}

// One dialog as the file holds it, with one member's JSON value replaced (or the member left out
// when `value` is empty).
std::string item_with(const std::string& key, const std::string& value) {
    // Members are written in this fixed order. A matching key takes `value`, and an empty chosen
    // value leaves the member out, so item_with("owed", "") gives ten members.
    const std::vector<std::pair<std::string, std::string>> members{
        {"callId", "\"a84b4c76e66710@pc33.example.com\""},
        {"localUri", "\"sip:1001@example.com\""},
        {"remoteUri", "\"sip:%2B15550100@example.com;user=phone\""},
        {"remoteTarget", "\"sip:2002@198.51.100.7:5062;transport=ws\""},
        {"localTag", "\"velmara-a\""},
        {"remoteTag", "\"1928301774\""},
        {"routeSet", "[\"<sip:proxy.example.com;lr>\",\"<sip:[2001:db8::1]:5061;transport=tls;lr>;x=y\"]"},
        {"localCseq", "2"},
        {"run", "\"0123456789abcdef\""},
        {"owed", "false"},
        {"aliveAt", "1700000000000"},
    };
    std::string item = "{";
    for (const auto& [k, v] : members) {
        const std::string& chosen = k == key ? value : v;
        if (chosen.empty()) continue;
        // The item starts as "{" of size 1, so a comma goes before every member but the first.
        if (item.size() > 1) item += ",";
        item += "\"" + k + "\":" + chosen;
    }
    return item + "}";
}

// Each row wraps one item in a list; kept means exactly one dialog is parsed. A row with an empty
// key leaves the item as it is.
TEST(OpenDialogs, EachFieldMustKeepToItsSipGrammar) {
    struct Row {
        const char* key;
        std::string value;
        bool kept;
    };
    // The rows set the bounds: a call id of 257 characters, a target past 1100 characters and 17
    // route entries are refused; an empty routeSet is allowed; and localCseq stops at 2147483646,
    // so the BYE's CSeq plus one stays below 2^31.
    const Row rows[] = {
        {"", "", true},
        {"aliveAt", "", true},  // a file of an earlier version
        {"callId", "\"abc\"", true},
        {"callId", "\"a@b@c\"", false},
        {"callId", "\"a\\r\\nVia: SIP/2.0/WS evil\"", false},
        {"callId", "\"a b\"", false},
        {"callId", "\"\"", false},
        {"callId", "\"" + std::string(257, 'c') + "\"", false},
        {"localUri", "\"sips:1001@example.com\"", true},
        {"localUri", "\"<sip:1001@example.com>\"", false},
        {"localUri", "\"sip:1001@example.com\\r\\nRoute: <sip:evil>\"", false},
        {"localUri", "\"http://example.com/\"", false},
        {"localUri", "\"sip:\"", false},
        {"remoteUri", "\"sip:a%2g@example.com\"", false},
        {"remoteUri", "\"sip:a%2\"", false},
        {"remoteTarget", "\"sip:2002@198.51.100.7\\t;x\"", false},
        {"remoteTarget", "\"sip:a\\u0000b@example.com\"", false},
        {"remoteTarget", "\"sip:" + std::string(1100, 'a') + "@example.com\"", false},
        {"localTag", "\"a;b\"", false},
        {"remoteTag", "\"x\\ny\"", false},
        {"remoteTag", "\"\"", false},
        {"routeSet", "[]", true},
        {"routeSet", "[\"sip:proxy.example.com;lr\"]", false},
        {"routeSet", "[\"<sip:proxy.example.com;lr>\\r\\nX: y\"]", false},
        {"routeSet", "[\"<sip:a>\",\"<sip:b>\",\"<sip:c>\",\"<sip:d>\",\"<sip:e>\",\"<sip:f>\",\"<sip:g>\",\"<sip:h>\","
                     "\"<sip:i>\",\"<sip:j>\",\"<sip:k>\",\"<sip:l>\",\"<sip:m>\",\"<sip:n>\",\"<sip:o>\",\"<sip:p>\",\"<sip:q>\"]",
         false},
        {"localCseq", "2147483646", true},
        {"localCseq", "2147483647", false},  // the BYE's number would reach 2^31
        {"localCseq", "4294967295", false},
        {"localCseq", "4294967296", false},
        {"run", "\"run\\u001b[31m\"", false},
    };
    for (const Row& row : rows) {
        const std::string text = "[" + item_with(row.key, row.value) + "]";
        EXPECT_EQ(parse_open_dialogs(text).size(), row.kept ? 1u : 0u) << text;
    }
    // The unchanged item keeps both routes, including the bracketed IPv6 route with a parameter
    // after its closing angle bracket, and keeps its alive mark.
    const auto kept = parse_open_dialogs("[" + item_with("", "") + "]");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].record.route_set.size(), 2u);
    EXPECT_EQ(kept[0].alive_at, 1700000000000u);
}

// A ringing outbound INVITE as the file holds it, with one member of its "invite" part replaced
// (or left out when `value` is empty), or one member of the dialog (`dialog_key`).
std::string ringing_item(const std::string& key, const std::string& value, const std::string& dialog_key = "",
                         const std::string& dialog_value = "") {
    // Members of the nested invite object, in order; the same empty-value rule as item_with leaves
    // one out.
    const std::vector<std::pair<std::string, std::string>> members{
        {"uri", "\"sip:%2B15550100@example.com;user=phone\""},
        {"viaSentBy", "\"0123456789abcdef.invalid\""},
        {"branch", "\"z9hG4bK5f3a9c0e1b2d4a68\""},
        {"cseq", "2"},
    };
    std::string invite = "{";
    for (const auto& [k, v] : members) {
        const std::string& chosen = k == key ? value : v;
        if (chosen.empty()) continue;
        if (invite.size() > 1) invite += ",";
        invite += "\"" + k + "\":" + chosen;
    }
    invite += "}";
    std::string item = item_with(dialog_key, dialog_value);
    // An unanswered INVITE has no remote target or tag, so both are blanked unless the row is
    // testing that member; 41 and 12 are the lengths of the quoted originals.
    if (dialog_key != "remoteTarget") item.replace(item.find("\"sip:2002@198.51.100.7:5062;transport=ws\""), 41, "\"\"");
    if (dialog_key != "remoteTag") item.replace(item.find("\"1928301774\""), 12, "\"\"");
    // Drops the item's closing brace and appends the invite member before closing it again.
    return item.substr(0, item.size() - 1) + ",\"invite\":" + invite + "}";
}

// The CSeq of the invite part may run from 0 to 2147483647 and must be a JSON integer. A non-empty
// remote tag or target next to an invite drops the item, as does a bad dialog member.
TEST(OpenDialogs, ARingingInviteKeepsWhatItsCancelRepeatsAndEachPartMustBeSound) {
    struct Row {
        const char* key;
        std::string value;
        bool kept;
        std::string dialog_key = "";
        std::string dialog_value = "";
    };
    const Row rows[] = {
        {"", "", true},
        {"uri", "", false},  // every member of the INVITE's part is needed
        {"uri", "\"sips:2002@example.com\"", true},
        {"uri", "\"tel:+15550100\"", false},
        {"uri", "\"sip:2002@example.com\\r\\nRoute: <sip:evil>\"", false},
        {"uri", "\"sip:" + std::string(1100, 'a') + "@example.com\"", false},
        {"viaSentBy", "\"192.0.2.4:5060\"", true},
        {"viaSentBy", "\"[2001:db8::1]:5061\"", true},
        {"viaSentBy", "\"host.example.com:0\"", false},
        {"viaSentBy", "\"host.example.com:65536\"", false},
        {"viaSentBy", "\"host.example.com:\"", false},
        {"viaSentBy", "\"a.invalid;branch=z9hG4bKx\"", false},
        {"viaSentBy", "\"a.invalid\\r\\nX: y\"", false},
        {"viaSentBy", "\"[2001:db8::1\"", false},
        {"viaSentBy", "\"\"", false},
        {"viaSentBy", "\"" + std::string(300, 'h') + "\"", false},
        {"branch", "\"1234abcd\"", false},  // not RFC 3261's form: no proxy matches it
        {"branch", "\"z9hG4bK\"", false},
        {"branch", "\"z9hG4bKa;rport\"", false},
        {"branch", "\"z9hG4bK\\u0000\"", false},
        {"cseq", "0", true},
        {"cseq", "2147483647", true},
        {"cseq", "2147483648", false},  // a CSeq number stays below 2^31
        {"cseq", "-1", false},
        {"cseq", "\"2\"", false},
        {"cseq", "2.0", false},
        // Nobody has answered it: the far end's target and tag are still unknown.
        {"", "", false, "remoteTag", "\"1928301774\""},
        {"", "", false, "remoteTarget", "\"sip:2002@198.51.100.7\""},
        {"", "", false, "callId", "\"a\\r\\nb\""},
    };
    for (const Row& row : rows) {
        const std::string text = "[" + ringing_item(row.key, row.value, row.dialog_key, row.dialog_value) + "]";
        EXPECT_EQ(parse_open_dialogs(text).size(), row.kept ? 1u : 0u) << text;
    }
    // Not an object, or not the dialog's own form: the whole dialog goes.
    for (const char* invite : {"null", "[]", "[\"sip:a@b\",\"h.invalid\",\"z9hG4bKa\",2]", "\"x\""}) {
        std::string text = "[" + item_with("", "") + "]";
        // Inserts before the final "}]", so the member lands inside the item object.
        text.insert(text.size() - 2, ",\"invite\":" + std::string(invite));
        EXPECT_TRUE(parse_open_dialogs(text).empty()) << text;
    }

    const auto kept = parse_open_dialogs("[" + ringing_item("", "") + "]");
    ASSERT_EQ(kept.size(), 1u);
    // Aggregate order is uri, viaSentBy, branch, cseq, matching the JSON members above.
    const sip::RingingInvite expected{"sip:%2B15550100@example.com;user=phone", "0123456789abcdef.invalid",
                                      "z9hG4bK5f3a9c0e1b2d4a68", 2};
    EXPECT_EQ(kept[0].record.ringing, expected);

    // Written and read back whole; the established call's record then replaces it.
    const fs::path folder = fs::path(::testing::TempDir()) / ("open-dialogs-ringing-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const std::string path = open_dialogs_path(folder.string());
    sip::DialogRecord ringing{"c1", "sip:1001@example.com", "sip:2002@example.com", "", "velmara-a", "", {}, 2,
                              expected};
    // The ringing record has empty remote target and tag and no routes, the same shape the parser
    // requires.
    std::vector<OpenDialog> dialogs = apply_dialog_change({}, ringing, DialogChange::open, "run-1", 9);
    ASSERT_TRUE(write_open_dialogs(path, dialogs));
    EXPECT_EQ(read_open_dialogs(path), dialogs);
    // While ringing, the dialog is open for run-1, so only another run owes it.
    EXPECT_EQ(owed_dialogs(dialogs, "run-2"), dialogs);  // the next run cancels it
    EXPECT_TRUE(owed_dialogs(dialogs, "run-1").empty());
    sip::DialogRecord answered = record("c1");
    answered.remote_uri = ringing.remote_uri;
    // Opening the answered record under the same call id replaces the ringing entry whole; the
    // equality shows the ringing part is gone.
    dialogs = apply_dialog_change(dialogs, answered, DialogChange::open, "run-1", 10);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].record, answered);
    fs::remove_all(folder);
}

TEST(OpenDialogs, TheFileIsBoundedInSizeAndCount) {
    std::string seventeen = "[";
    for (int i = 0; i < 17; ++i) {
        std::string item = item_with("callId", "\"call-" + std::to_string(i) + "\"");
        seventeen += (i ? "," : "") + item;
    }
    seventeen += "]";
    // Seventeen good items keep the first sixteen in file order: call-0 through call-15.
    const auto first = parse_open_dialogs(seventeen);
    ASSERT_EQ(first.size(), open_dialogs_max_count);
    EXPECT_EQ(first.front().record.call_id, "call-0");
    EXPECT_EQ(first.back().record.call_id, "call-15");

    // Over 64 KiB: nothing of it, however good its dialogs.
    std::string padded = "[" + item_with("", "") + "]" + std::string(open_dialogs_max_bytes, ' ');
    EXPECT_TRUE(parse_open_dialogs(padded).empty());
    const fs::path folder = fs::path(::testing::TempDir()) / ("open-dialogs-big-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string path = open_dialogs_path(folder.string());
    std::ofstream(path) << padded;
    EXPECT_TRUE(read_open_dialogs(path).empty());
    // Cut to exactly open_dialogs_max_bytes, the same text is read, so a file of the limit's size
    // is still accepted.
    padded.resize(open_dialogs_max_bytes);
    std::ofstream(path, std::ios::trunc) << padded;
    EXPECT_EQ(read_open_dialogs(path).size(), 1u);
    // Not a file: a folder or a link to one is never read.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_TRUE(read_open_dialogs(path).empty());
    fs::remove(path);
    // The link points at a file holding a good list, yet reading through it yields nothing, so
    // links are not followed.
    fs::create_symlink(folder / "elsewhere.json", path);
    std::ofstream(folder / "elsewhere.json") << "[" + item_with("", "") + "]";
    EXPECT_TRUE(read_open_dialogs(path).empty());

    // A run never keeps more than 16 either: the oldest goes.
    std::vector<OpenDialog> dialogs;
    // Twenty owed changes keep sixteen, dropping from the front: c0 to c3 go, so c4 comes first.
    for (int i = 0; i < 20; ++i)
        dialogs = apply_dialog_change(dialogs, record("c" + std::to_string(i)), DialogChange::owed, "run-1");
    ASSERT_EQ(dialogs.size(), open_dialogs_max_count);
    EXPECT_EQ(dialogs.front().record.call_id, "c4");
    fs::remove_all(folder);
}

TEST(OpenDialogs, TheBookReadsTheFileOnceAndWritesItOnlyWhenItChanges) {
    const fs::path folder = fs::path(::testing::TempDir()) / ("open-dialogs-book-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const std::string path = open_dialogs_path(folder.string());
    ASSERT_TRUE(write_open_dialogs(path, {{record("left"), "earlier-run", false, 1000}}));
    std::uint64_t now = 5000;
    // The clock lambda captures `now` by reference, so the test moves the book's time by assigning
    // to it.
    OpenDialogBook book(path, "this-run", [&] { return now; });
    // at_start holds what the file held when the book was built, with the earlier run's own alive
    // mark.
    ASSERT_EQ(book.at_start().size(), 1u);
    EXPECT_EQ(book.at_start()[0].alive_at, 1000u);

    // Read once: what is written there later is not this run's business. The marker tells
    // whether the book wrote the file since.
    const auto mark = [&] { std::ofstream(path, std::ios::trunc) << "marker"; };
    const auto untouched = [&] {
        std::string text;
        std::getline(std::ifstream(path), text);
        return text == "marker";
    };
    mark();
    // The owed count is still one though the file now holds the marker, so the book works from its
    // first read.
    EXPECT_EQ(book.owed().size(), 1u);
    book.alive();  // no call of this run: nothing changes, nothing is written
    EXPECT_TRUE(untouched());

    // Opening a call appends it after the earlier run's entry, stamped with the clock's 5000, and
    // rewrites the whole list from memory.
    book.change(record("mine"), DialogChange::open);
    const auto opened = read_open_dialogs(path);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], (OpenDialog{record("mine"), "this-run", false, 5000}));
    mark();
    // The same record again leaves the list equal, so no write happens.
    book.change(record("mine"), DialogChange::open);  // the same: the file stays
    EXPECT_TRUE(untouched());
    // The alive mark is the change that is written every few seconds of a call.
    now = 7000;
    // The alive call restamps only this run's dialogs with the new time; another run's entry keeps
    // 1000.
    book.alive();
    EXPECT_FALSE(untouched());
    ASSERT_EQ(read_open_dialogs(path).size(), 2u);
    EXPECT_EQ(read_open_dialogs(path)[1].alive_at, 7000u);
    EXPECT_EQ(read_open_dialogs(path)[0].alive_at, 1000u);  // another run's mark stays its own

    // settled takes the earlier run's dialog off the list; closing this run's call then empties
    // it, so the file is deleted, as for any empty write.
    book.settled(record("left"));
    book.change(record("mine"), DialogChange::closed);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(book.owed().empty());
    fs::remove_all(folder);
}

}  // namespace
}  // namespace velmara::bridge
