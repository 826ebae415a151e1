// An outbound call that rings keeps the record of its INVITE, and a later run cancels that INVITE
// from it on a connection of its own: a CANCEL the proxy matches to the INVITE, then whatever the
// INVITE's own answer asks for.

#include <gtest/gtest.h>

#include <mutex>

#include "core/transport/call/recorded_invite.hpp"
#include "core/transport/call/tests/call_test_support.hpp"

namespace velmara::sip::calltest {
namespace {

// A missing header reads as an empty string, so expectations compare values rather than failing on
// an empty optional.
std::string header(const SipRequest& request, std::string_view name) { return request.header(name).value_or(""); }

// Keeps the text before the first space, e.g. "1 INVITE" gives "1"; a value with no space is kept
// whole because find returns npos.
std::string cseq_number(const SipRequest& request) {
    const std::string cseq = header(request, "CSeq");
    return cseq.substr(0, cseq.find(' '));
}

// One call of the dialog-record callback, copied so the test can check it after the callback has
// returned.
struct RecordTold {
    DialogRecord record;
    DialogRecordChange change;
};

class RecordedInviteTest : public CallTransportTest {
protected:
    // The callback is installed after the base SetUp; the lock guards told_, because the transport
    // appends to it while the test body reads it.
    void SetUp() override {
        CallTransportTest::SetUp();
        on_dialog_record_ = [this](const DialogRecord& record, DialogRecordChange change) {
            std::lock_guard lock(mutex_);
            told_.push_back({record, change});
        };
    }

    // Returns a copy taken under the lock, so each call is a fresh snapshot and indexing it cannot
    // race with an append.
    std::vector<RecordTold> told() {
        std::lock_guard lock(mutex_);
        return told_;
    }

    std::mutex mutex_;
    std::vector<RecordTold> told_;
};

// What the INVITE's final answer is after our CANCEL's (0: none), and what we send then.
struct AfterCancel {
    const char* name;
    int cancel_status;  // 0: the CANCEL is never answered
    int invite_status;  // 0: the INVITE's answer never reaches this connection
    // Methods expected on the wire after the answers, in order; an empty list means nothing more
    // may be sent.
    std::vector<std::string> then_sent;
};

TEST_F(RecordedInviteTest, ARingingDialIsRecordedAndALaterRunsCancelMatchesItsInvite) {
    SipCallTransport& calls = transport();
    auto dial = start(dial_result(calls.dial("call-1", "2002", {})));
    std::shared_ptr<FakeWire> first = network().next_wire();
    std::optional<SipRequest> invite = first->next_request();
    ASSERT_TRUE(invite);
    EXPECT_TRUE(told().empty()) << "nothing rings before a provisional answer";
    first->deliver(respond(*invite, 180, "Ringing"));
    // The record is reported asynchronously after the 180, so poll until exactly one has been
    // told.
    ASSERT_TRUE(eventually([&] { return told().size() == 1; }));
    const RecordTold ringing = told()[0];
    EXPECT_EQ(ringing.change, DialogRecordChange::open);
    ASSERT_TRUE(ringing.record.ringing);
    const RingingInvite& kept = *ringing.record.ringing;
    EXPECT_EQ(kept.request_uri, invite->uri);
    // Rebuilding the INVITE's Via from the kept pieces must give the sent header exactly, which
    // proves the record holds enough to repeat it.
    EXPECT_EQ(header(*invite, "Via"), "SIP/2.0/WS " + kept.via_sent_by + ";branch=" + kept.branch + ";rport");
    EXPECT_EQ(std::to_string(kept.cseq), cseq_number(*invite));
    EXPECT_EQ(ringing.record.call_id, "call-1");
    // Both stay empty because ringing_record leaves the remote tag and remote target blank until a
    // final answer fixes them.
    EXPECT_TRUE(ringing.record.remote_tag.empty());
    EXPECT_TRUE(ringing.record.remote_target.empty());

    // The next run's line: its own Via sent-by, its own connection.
    SipConfig next_run = line();
    next_run.via_host = "fedcba9876543210.invalid";
    const std::vector<AfterCancel> rows = {
        {"cancelled", 200, 487, {"ACK"}},
        {"answered_meanwhile", 200, 200, {"ACK", "BYE"}},
        {"invite_answer_never_seen", 200, 0, {}},
        {"transaction_gone", 481, 0, {}},
        {"cancel_unanswered", 0, 0, {}},
    };
    for (const AfterCancel& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh connection and wire, so requests or timers left by one row cannot
        // feed the next.
        auto [connection, wire] = registration_connection(next_run);
        auto cancelling = start(cancel_recorded_invite(connection, ringing.record, next_run, 4s));
        std::optional<SipRequest> cancel = wire->next_request();
        ASSERT_TRUE(cancel);
        EXPECT_EQ(cancel->method, "CANCEL");
        EXPECT_EQ(cancel->uri, invite->uri);
        // Identical Via, branch included, plus the same From, To and Call-ID is what lets the
        // proxy match this CANCEL to the INVITE.
        for (const char* name : {"Via", "From", "To", "Call-ID"}) EXPECT_EQ(header(*cancel, name), header(*invite, name)) << name;
        EXPECT_EQ(header(*cancel, "CSeq"), cseq_number(*invite) + " CANCEL");
        // The 180 carried no Record-Route, so the recorded route set is empty and
        // write_recorded_cancel inserts no Route line.
        EXPECT_EQ(header(*cancel, "Route"), "");

        // Wait until the transaction timer is actually sleeping before advancing, so the advance
        // past kTransactionLimit wakes a sleeper that already waits.
        if (row.cancel_status == 0) {
            const runtime::TimePoint limit = clock().now() + kTransactionLimit;
            ASSERT_TRUE(clock().wait_for_sleeper_due(limit));
            clock().advance(kTransactionLimit);
        } else {
            wire->deliver(respond(*cancel, row.cancel_status, row.cancel_status == 200 ? "OK" : "No Transaction"));
        }
        if (row.invite_status == 200) {
            wire->deliver(respond(*invite, 200, "OK",
                                  {kPeerContact, "Record-Route: <sip:proxy.example.com;lr>"}, peer_sdp()));
        } else if (row.invite_status != 0) {
            wire->deliver(respond(*invite, row.invite_status, "Request Terminated"));
        } else if (row.cancel_status != 0) {
            const runtime::TimePoint window_end = clock().now() + 4s;
            ASSERT_TRUE(clock().wait_for_sleeper_due(window_end));
            clock().advance(4s);
        }
        std::vector<std::string> sent;
        std::vector<SipRequest> requests;
        // Reads at most as many requests as expected and stops at the first absent one;
        // wire->silent() below then catches any extra request.
        for (std::size_t i = 0; i < row.then_sent.size(); ++i) {
            std::optional<SipRequest> next = wire->next_request();
            if (!next) break;
            sent.push_back(next->method);
            requests.push_back(*next);
        }
        EXPECT_EQ(sent, row.then_sent);
        // Every row, the unanswered CANCEL and the lost INVITE answer included, must still end
        // with an ok result.
        EXPECT_TRUE(cancelling.get().ok());
        EXPECT_TRUE(wire->silent());
        // An ACK for a 487 belongs to the INVITE transaction: the same Via and CSeq number, with
        // the To tag taken from the 487.
        if (row.invite_status == 487 && !requests.empty()) {
            // Hop by hop, on the INVITE's own Via.
            EXPECT_EQ(header(requests[0], "Via"), header(*invite, "Via"));
            EXPECT_EQ(header(requests[0], "CSeq"), cseq_number(*invite) + " ACK");
            EXPECT_NE(header(requests[0], "To").find("tag=peer-tag"), std::string::npos);
        }
        // After a 200 the ACK and BYE are in-dialog requests shaped by that 200's target, tag and
        // Record-Route; the BYE's CSeq is one past the recorded INVITE's, e.g. 1 then 2.
        if (row.invite_status == 200 && requests.size() == 2) {
            // End to end, in the dialog the answer made: its target, tag and route set.
            for (const SipRequest& request : requests) {
                EXPECT_EQ(request.uri, "sip:bob@198.51.100.7:5070;transport=ws");
                EXPECT_NE(header(request, "To").find("tag=peer-tag"), std::string::npos);
                EXPECT_EQ(header(request, "Route"), "<sip:proxy.example.com;lr>");
                EXPECT_EQ(header(request, "Call-ID"), "call-1");
            }
            EXPECT_EQ(header(requests[0], "CSeq"), cseq_number(*invite) + " ACK");
            EXPECT_EQ(header(requests[1], "CSeq"), std::to_string(kept.cseq + 1) + " BYE");
        }
    }

    // The dial ends: the ringing INVITE's record goes with it.
    first->deliver(respond(*invite, 486, "Busy Here"));
    // The original dial is still live on the first wire; its 486 is ACKed there, which ends it.
    ASSERT_TRUE(first->next_request());  // its ACK
    EXPECT_FALSE(dial.get().ok());
    // Only a closed report follows the ringing open, so none of the cancelling rows produced a
    // record change.
    ASSERT_EQ(told().size(), 2u);
    EXPECT_EQ(told()[1].change, DialogRecordChange::closed);
    EXPECT_EQ(told()[1].record, ringing.record);
}

TEST_F(RecordedInviteTest, AnAnsweredDialReplacesItsRingingRecordWithTheEstablishedDialogs) {
    SipCallTransport& calls = transport();
    auto dial = start(dial_result(calls.dial("call-1", "2002", {})));
    std::shared_ptr<FakeWire> wire = network().next_wire();
    std::optional<SipRequest> invite = wire->next_request();
    ASSERT_TRUE(invite);
    wire->deliver(respond(*invite, 180, "Ringing"));
    wire->deliver(respond(*invite, 200, "OK", {kPeerContact}, peer_sdp()));
    std::optional<SipRequest> ack = wire->next_request();
    ASSERT_TRUE(ack && ack->method == "ACK");
    ASSERT_TRUE(dial.get().ok());
    const std::vector<RecordTold> all = told();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].record.ringing);
    EXPECT_EQ(all[1].change, DialogRecordChange::open);
    EXPECT_FALSE(all[1].record.ringing);
    EXPECT_EQ(all[1].record.call_id, all[0].record.call_id);
    // The answered record keeps the ringing one's Call-ID and local tag, so a consumer can replace
    // the ringing entry with it.
    EXPECT_EQ(all[1].record.local_tag, all[0].record.local_tag);  // the same entry of the record
    // The 200 supplies the remote tag that the ringing record lacked.
    EXPECT_EQ(all[1].record.remote_tag, "peer-tag");
}

}  // namespace
}  // namespace velmara::sip::calltest
