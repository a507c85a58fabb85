/*
 * Tests for DecodeEvaluateResponse covering a complete record, bodies that give an empty record,
 * and case-insensitive member names where later duplicates win or merge. They also cover bodies
 * and member types that must be rejected, and large or unusual string content. Each case decodes
 * one body string directly and checks fields on the returned record or only whether it succeeded.
 */
#include "hook/evaluate_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::hook {
namespace {

TEST(DecodeEvaluateResponseTest, FullRecord) {
  // The unknown "extra" member, including its nested array and object, is skipped. A
  // sequence_number of 18446744073709551615 (2^64 - 1, the uint64_t maximum) must decode exactly.
  Result<EvaluateResponse> r = DecodeEvaluateResponse(
      R"({"verdict":"approved","action_id":"act-1","record_id":"rec-1","denial_code":"D1",)"
      R"("denial_reason":"why","rule_id":"r9","extra":[1,{"x":null}],)"
      R"("receipt":{"record_id":"12345678-90ab","csi":"c-1","sequence_number":18446744073709551615}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->verdict, "approved");
  EXPECT_EQ(r->actionID, "act-1");
  EXPECT_EQ(r->recordID, "rec-1");
  EXPECT_EQ(r->denialCode, "D1");
  EXPECT_EQ(r->denialReason, "why");
  EXPECT_EQ(r->ruleID, "r9");
  ASSERT_TRUE(r->receipt.has_value());
  EXPECT_EQ(r->receipt->recordID, "12345678-90ab");
  EXPECT_EQ(r->receipt->csi, "c-1");
  EXPECT_EQ(r->receipt->sequenceNumber, 18446744073709551615u);
}

TEST(DecodeEvaluateResponseTest, NullAndAbsentMembersAreNone) {
  // A top-level null (with or without surrounding whitespace), an empty object and an object whose
  // members are all null each give a default record. A null verdict leaves the plain string empty,
  // because verdict is not optional.
  for (const char* body : {"null", " null\n", "{}",
                           R"({"record_id":null,"denial_code":null,)"
                           R"("denial_reason":null,"receipt":null,"verdict":null})"}) {
    SCOPED_TRACE(body);
    Result<EvaluateResponse> r = DecodeEvaluateResponse(body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->verdict, "");
    EXPECT_FALSE(r->recordID.has_value());
    EXPECT_FALSE(r->denialCode.has_value());
    EXPECT_FALSE(r->denialReason.has_value());
    EXPECT_FALSE(r->receipt.has_value());
  }
  // An empty text is present, not none.
  Result<EvaluateResponse> r = DecodeEvaluateResponse(R"({"denial_reason":"","receipt":{}})");
  ASSERT_TRUE(r.ok());
  // An empty string still sets the optional, and an empty receipt object still yields a receipt
  // whose fields keep their defaults.
  EXPECT_EQ(r->denialReason, "");
  ASSERT_TRUE(r->receipt.has_value());
  EXPECT_EQ(r->receipt->recordID, "");
}

// Member names match case-insensitively, and a later member replaces an earlier one. So "escalate"
// overrides "deny", and "RECORD_ID":"y" overrides "x".
TEST(DecodeEvaluateResponseTest, MemberMatchingAndDuplicates) {
  Result<EvaluateResponse> r = DecodeEvaluateResponse(
      R"({"VERDICT":"deny","verdict":"escalate","Denial_Reason":"a","denial_reason":null,)"
      R"("record_id":"x","RECORD_ID":"y","receipt":{"record_id":"r1"},"Receipt":{"csi":"c2"}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->verdict, "escalate");
  EXPECT_FALSE(r->denialReason.has_value());  // the later null resets it
  EXPECT_EQ(r->recordID, "y");
  ASSERT_TRUE(r->receipt.has_value());  // later objects merge into earlier ones
  EXPECT_EQ(r->receipt->recordID, "r1");
  EXPECT_EQ(r->receipt->csi, "c2");
}

// These bodies are rejected: empty or blank, truncated, followed by trailing bytes, or with a
// non-object top level. So are wrongly typed members, and a sequence_number that is negative,
// fractional, a string, or 18446744073709551616 (one past the uint64_t maximum).
TEST(DecodeEvaluateResponseTest, UnparseableBodies) {
  const std::vector<std::string> bodies = {
      "",
      "   ",
      "{",
      R"({"verdict":"approved"} x)",
      "[]",
      R"("approved")",
      "42",
      "true",
      R"({"verdict":5})",
      R"({"verdict":["approved"]})",
      R"({"action_id":{}})",
      R"({"record_id":1})",
      R"({"denial_code":false})",
      R"({"denial_reason":[]})",
      R"({"rule_id":0})",
      R"({"receipt":"r"})",
      R"({"receipt":[]})",
      R"({"receipt":{"sequence_number":-1}})",
      R"({"receipt":{"sequence_number":1.5}})",
      R"({"receipt":{"sequence_number":18446744073709551616}})",
      R"({"receipt":{"sequence_number":"1"}})",
      R"({"receipt":{"record_id":7}})",
      std::string("{\"verdict\":\"approved\"}\xEF\xBB\xBF"),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodeEvaluateResponse(body).ok());
  }
}

TEST(DecodeEvaluateResponseTest, HugeAndOddStrings) {
  // 4 << 20 is 4,194,304 bytes of padding inside an unknown member, which must not make decoding
  // fail.
  std::string big(4 << 20, 'a');
  Result<EvaluateResponse> r = DecodeEvaluateResponse(R"({"verdict":"approved","pad":")" + big +
                                                      R"(","denial_code":"\u00e9\ud800"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->verdict, "approved");
  EXPECT_EQ(r->denialCode, "\xC3\xA9\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarn::hook
