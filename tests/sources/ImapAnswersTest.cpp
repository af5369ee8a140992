// SPDX-License-Identifier: MIT
// A server's answers through libetpan's session over a stream in memory: an exchange that
// stops short fails at the end of the stream instead of waiting on it for ever, and only the
// sections asked for are taken. Then what is asked of a run of messages, and how runs are cut.
#include <gtest/gtest.h>
#include <libetpan/libetpan.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ImapFeed.h"
#include "ImapStructure.h"

namespace {

// One UID FETCH of UID 7 asking type (freed here) over libetpan's session in a selected
// folder, the server's side being a greeting and answer; read is given what was fetched when
// the exchange succeeds. The exchange's code, or the greeting's when that fails.
int FetchOver(TImapFeed& feed, const std::string& answer, mailimap_fetch_type* type,
              const std::function<void(const clist*)>& read = {}) {
  const std::string input = "* OK ready\r\n" + answer;
  feed.Rest = input;
  mailimap* imap = mailimap_new(0, nullptr);
  mailstream* stream = NewFeedStream(feed);
  EndIsLoss(stream);
  int rc = mailimap_connect(imap, stream);
  if (rc == MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
    imap->imap_state = MAILIMAP_STATE_SELECTED;
    mailimap_set* set = mailimap_set_new_single(7);
    clist* result = nullptr;
    rc = mailimap_uid_fetch(imap, set, type, &result);
    mailimap_set_free(set);
    if (rc == MAILIMAP_NO_ERROR) {
      if (read) read(result);
      mailimap_fetch_list_free(result);
    }
  }
  mailimap_fetch_type_free(type);
  mailimap_free(imap);
  return rc;
}

struct TShortAnswer {
  const char* Name;
  std::string Answer;  // to the client's first UID FETCH, after the greeting
};

void PrintTo(const TShortAnswer& c, std::ostream* os) { *os << c.Name; }

class ShortAnswer : public testing::TestWithParam<TShortAnswer> {};

}  // namespace

TEST_P(ShortAnswer, FailsTheFetchAtTheEndOfTheStream) {
  TImapFeed feed;
  const int rc =
      FetchOver(feed, GetParam().Answer,
                mailimap_fetch_type_new_fetch_att(
                    mailimap_fetch_att_new_body_peek_section(NewSection({2}, TSectionKind::Body))));
  EXPECT_EQ(rc, MAILIMAP_ERROR_STREAM);
  // A read or two more may come after the failure; a reader that waits on the end reads it
  // until the feed gives up.
  EXPECT_LT(feed.EndReads, 10) << "the end of the stream was read again and again";
}

INSTANTIATE_TEST_SUITE_P(
    ImapAnswers, ShortAnswer,
    testing::Values(TShortAnswer{"InsideALiteral", "* 1 FETCH (UID 7 BODY[2] {100}\r\nMThd"},
                    TShortAnswer{"RightAfterALiteralsLength", "* 1 FETCH (UID 7 BODY[2] {100}\r\n"},
                    TShortAnswer{"InsideALiteralOfAStructure",
                                 "* 1 FETCH (UID 7 BODYSTRUCTURE (\"audio\" {4}\r\nmi"}),
    [](const testing::TestParamInfo<TShortAnswer>& info) { return info.param.Name; });

namespace {

// The answer to one UID FETCH, read by libetpan from the feed; the sections asked collected.
TFetchedSections Collected(const std::string& answer, const std::set<std::uint32_t>& uids,
                           const std::set<std::string>& keys) {
  TImapFeed feed;
  TFetchedSections sections;
  FetchOver(feed, answer, NewSectionsFetch({{{1}, TSectionKind::Body, 0}}),
            [&](const clist* result) { CollectSections(result, uids, keys, sections); });
  return sections;
}

}  // namespace

// Only what was asked is kept: a message the server adds unasked, or a section of it nobody
// asked for, could otherwise stand in for a part.
TEST(ImapAnswers, OnlySectionsAskedAreCollected) {
  const TFetchedSections sections = Collected(
      "* 1 FETCH (UID 7 BODY[1.MIME] {6}\r\nMIME\r\n BODY[1] {4}\r\nbody BODY[HEADER] {3}\r\nh\r\n"
      " BODY[3] {5}\r\nother)\r\n"
      "* 2 FETCH (UID 99 BODY[1] {6}\r\nforged)\r\n"
      "* 3 FETCH (UID 8 BODY[2]<0> {5}\r\nstart BODY[1.2.HEADER] {2}\r\nhh)\r\n"
      "1 OK done\r\n",
      {7, 8}, {"1", "1.MIME", "HEADER", "2", "1.2.HEADER"});
  const TFetchedSections want{{{7, "1.MIME"}, "MIME\r\n"},
                              {{7, "1"}, "body"},
                              {{7, "HEADER"}, "h\r\n"},
                              {{8, "2"}, "start"},
                              {{8, "1.2.HEADER"}, "hh"}};
  EXPECT_EQ(sections, want);
}

namespace {

// The structures read from an answer to the UID FETCH of structures, as "UID:candidates".
std::vector<std::string> StructuresIn(const std::string& answer) {
  TImapFeed feed;
  std::vector<std::string> shown;
  FetchOver(feed, answer, NewStructureFetch(), [&](const clist* result) {
    for (const TStructure& structure : StructuresOf(result)) {
      shown.push_back(std::to_string(structure.Uid) + ":" +
                      std::to_string(structure.Candidates.size()));
    }
  });
  return shown;
}

struct TStructureAnswer {
  const char* Name;
  std::string Answer;
  std::vector<std::string> Structures;  // "UID:candidates"
};

void PrintTo(const TStructureAnswer& c, std::ostream* os) { *os << c.Name; }

class StructureAnswer : public testing::TestWithParam<TStructureAnswer> {};

constexpr const char* kMidiStructure =
    "BODYSTRUCTURE (\"audio\" \"midi\" NIL NIL NIL \"base64\" 4 NIL NIL NIL NIL)";
constexpr const char* kPictureStructure =
    "BODYSTRUCTURE (\"image\" \"png\" (\"name\" \"a.png\") NIL NIL \"base64\" 4 NIL NIL NIL NIL)";

}  // namespace

// Each message once, by its structure: a message read twice would be handed out twice, and
// the first reading of it lets go of what was fetched for both.
TEST_P(StructureAnswer, GivesEachMessageOnceByItsStructure) {
  EXPECT_EQ(StructuresIn(GetParam().Answer), GetParam().Structures);
}

INSTANTIATE_TEST_SUITE_P(
    ImapAnswers, StructureAnswer,
    testing::Values(TStructureAnswer{"OneMessage",
                                     std::string("* 1 FETCH (UID 7 RFC822.SIZE 10 ") +
                                         kMidiStructure + ")\r\n1 OK done\r\n",
                                     {"7:1"}},
                    // Another client's flag change, reported with its UID while a UID command runs.
                    TStructureAnswer{"AFlagChangeBesideTheStructures",
                                     std::string("* 1 FETCH (UID 7 RFC822.SIZE 10 ") +
                                         kMidiStructure +
                                         ")\r\n* 1 FETCH (UID 7 FLAGS (\\Seen))\r\n"
                                         "* 2 FETCH (UID 8 FLAGS (\\Seen))\r\n1 OK done\r\n",
                                     {"7:1"}},
                    TStructureAnswer{"AMessageToldTwice",
                                     std::string("* 1 FETCH (UID 7 RFC822.SIZE 10 ") +
                                         kMidiStructure + ")\r\n* 1 FETCH (UID 7 RFC822.SIZE 10 " +
                                         kPictureStructure + ")\r\n1 OK done\r\n",
                                     {"7:1"}}),
    [](const testing::TestParamInfo<TStructureAnswer>& info) { return info.param.Name; });

namespace {

TCandidate Candidate(std::vector<std::uint32_t> part, bool sniff, std::uint32_t octets = 100) {
  TCandidate candidate;
  candidate.Part = part;
  candidate.HeaderPart = std::move(part);
  candidate.Sniff = sniff;
  candidate.OctetStream = sniff;
  candidate.Encoding = MAILIMAP_BODY_FLD_ENC_BASE64;
  candidate.Octets = octets;
  return candidate;
}

TStructure Message(std::uint32_t uid, std::vector<TCandidate> candidates) {
  TStructure structure;
  structure.Uid = uid;
  structure.Candidates = std::move(candidates);
  return structure;
}

std::string Shown(const TFetchCommand& command) {
  std::string text;
  for (std::uint32_t uid : command.Uids) text += std::to_string(uid) + ",";
  text += " ";
  for (const TSectionAsk& ask : command.Asks) {
    text += "[" + SectionKey(ask.Part, ask.Kind) + "]";
    if (ask.Count != 0) text += "<" + std::to_string(ask.Count) + ">";
  }
  return text;
}

}  // namespace

// Messages of one shape share a command, in the order of their first message; a nameless
// part is looked at first and fetched only when its start is worth it; a header shared by
// two parts is asked for once.
TEST(ImapPlan, FetchPartsAsksEachShapeOnceAndSniffsFirst) {
  TCandidate inner = Candidate({2, 1}, false);
  inner.HeaderKind = TSectionKind::Header;
  inner.HeaderPart = {2};
  TCandidate inner2 = Candidate({2, 2}, false);
  inner2.HeaderKind = TSectionKind::Header;
  inner2.HeaderPart = {2};
  std::vector<TStructure> messages{
      Message(1, {Candidate({1}, false), Candidate({2}, true)}),
      Message(2, {Candidate({1}, false)}),
      Message(3, {Candidate({1}, false), Candidate({2}, true)}),
      Message(4, {}),
      Message(5, {inner, inner2}),
  };
  std::vector<std::string> asked;
  const TFetchedSections fetched =
      FetchParts(messages, true, [&](const TFetchCommand& command, TFetchedSections& into) {
        asked.push_back(Shown(command));
        for (std::uint32_t uid : command.Uids) {
          for (const TSectionAsk& ask : command.Asks) {
            // The start of message 3's nameless part is a MIDI file's, message 1's is not.
            into[{uid, SectionKey(ask.Part, ask.Kind)}] =
                ask.Count != 0 && uid == 3 ? "TVRoZAAAAAYAAQABAGA=" : "AAAA";
          }
        }
      });
  const std::vector<std::string> want{
      "1,3, [2]<360>", "1,2, [HEADER][1.MIME][1]",        "3, [HEADER][1.MIME][1][2.MIME][2]",
      "4, [HEADER]",   "5, [HEADER][2.HEADER][2.1][2.2]",
  };
  EXPECT_EQ(asked, want);
  ASSERT_EQ(messages[0].Candidates.size(), 1u) << "a part whose start is not worth it stays";
  EXPECT_EQ(messages[2].Candidates.size(), 2u);
  EXPECT_EQ(fetched.count({3, "2"}), 1u);
  EXPECT_EQ(fetched.count({1, "2"}), 0u);
}

TEST(ImapPlan, FetchesHoldAtMostSoManyMessages) {
  std::vector<TMessageAsks> messages;
  for (std::uint32_t uid = 1; uid <= kMessagesPerFetch + 1; ++uid) {
    messages.push_back({uid, {{{1}, TSectionKind::Body, 0}}, 0});
  }
  messages.push_back({999, {}, 0});
  const std::vector<TFetchCommand> commands = PlanFetches(messages);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].Uids.size(), kMessagesPerFetch);
  EXPECT_EQ(commands[1].Uids, std::vector<std::uint32_t>{kMessagesPerFetch + 1});
}

struct TRunCut {
  const char* Name;
  std::vector<std::uint64_t> Octets;
  std::uint64_t Budget;
  std::size_t Most;
  std::vector<std::size_t> Starts;
};

void PrintTo(const TRunCut& c, std::ostream* os) { *os << c.Name; }

class RunCut : public testing::TestWithParam<TRunCut> {};

TEST_P(RunCut, StartsWhereTheBudgetOrTheCountEnds) {
  EXPECT_EQ(CutIntoRuns(GetParam().Octets, GetParam().Budget, GetParam().Most), GetParam().Starts);
}

INSTANTIATE_TEST_SUITE_P(
    ImapPlan, RunCut,
    testing::Values(TRunCut{"None", {}, 10, 5, {}}, TRunCut{"AllInOne", {1, 2, 3}, 10, 5, {0}},
                    TRunCut{"ByOctets", {4, 4, 4, 4}, 10, 5, {0, 2}},
                    TRunCut{"ExactlyTheBudget", {5, 5, 5}, 10, 5, {0, 2}},
                    TRunCut{"ByCount", {1, 1, 1, 1, 1}, 100, 2, {0, 2, 4}},
                    TRunCut{"ALargeMessageAlone", {1, 50, 1}, 10, 5, {0, 1, 2}},
                    TRunCut{"ALargeMessageFirst", {50, 1, 1}, 10, 5, {0, 1}}),
    [](const testing::TestParamInfo<TRunCut>& info) { return info.param.Name; });
