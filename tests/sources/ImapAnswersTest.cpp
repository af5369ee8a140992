// SPDX-License-Identifier: MIT
// Answers of a server that stop short, through libetpan's session over a stream in memory:
// the client's exchange fails at the end of the stream instead of waiting on it for ever.
#include <gtest/gtest.h>
#include <libetpan/libetpan.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ImapStructure.h"

namespace {

// The server's side: its answers, then the end, as a socket gives it (reads of nothing);
// after kEndReads of those, a failure, so that a reader that takes them for "not yet" stops.
constexpr int kEndReads = 1000;

struct TFeed {
  std::string_view Rest;
  int EndReads = 0;
};

ssize_t FeedRead(mailstream_low* low, void* buffer, size_t count) {
  auto* feed = static_cast<TFeed*>(low->data);
  if (feed->Rest.empty()) return ++feed->EndReads > kEndReads ? -1 : 0;
  const std::size_t given = std::min(count, feed->Rest.size());
  std::memcpy(buffer, feed->Rest.data(), given);
  feed->Rest.remove_prefix(given);
  return static_cast<ssize_t>(given);
}
ssize_t FeedWrite(mailstream_low*, const void*, size_t count) {
  return static_cast<ssize_t>(count);
}
int FeedClose(mailstream_low*) { return 0; }
int FeedFd(mailstream_low*) { return -1; }
void FeedFree(mailstream_low* low) { std::free(low); }
void FeedCancel(mailstream_low*) {}
struct mailstream_cancel* FeedGetCancel(mailstream_low*) {
  return nullptr;
}
carray* FeedCertificates(mailstream_low*) { return nullptr; }
int FeedIdle(mailstream_low*) { return -1; }

mailstream_low_driver kFeed = {FeedRead, FeedWrite,  FeedClose,     FeedFd,
                               FeedFree, FeedCancel, FeedGetCancel, FeedCertificates,
                               FeedIdle, FeedIdle,   FeedIdle};

struct TShortAnswer {
  const char* Name;
  std::string Answer;  // to the client's first UID FETCH, after the greeting
};

void PrintTo(const TShortAnswer& c, std::ostream* os) { *os << c.Name; }

class ShortAnswer : public testing::TestWithParam<TShortAnswer> {};

}  // namespace

TEST_P(ShortAnswer, FailsTheFetchAtTheEndOfTheStream) {
  TFeed feed;
  const std::string input = "* OK ready\r\n" + GetParam().Answer;
  feed.Rest = input;
  mailimap* imap = mailimap_new(0, nullptr);
  mailstream* stream = mailstream_new(mailstream_low_new(&feed, &kFeed), 8192);
  EndIsLoss(stream);
  ASSERT_EQ(mailimap_connect(imap, stream), MAILIMAP_NO_ERROR_NON_AUTHENTICATED);
  imap->imap_state = MAILIMAP_STATE_SELECTED;
  mailimap_set* set = mailimap_set_new_single(7);
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att(
      mailimap_fetch_att_new_body_peek_section(NewSection({2}, TSectionKind::Body)));
  clist* result = nullptr;
  const int rc = mailimap_uid_fetch(imap, set, type, &result);
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  EXPECT_EQ(rc, MAILIMAP_ERROR_STREAM);
  // A read or two more may come after the failure; a reader that waits on the end reads it
  // until the feed gives up.
  EXPECT_LT(feed.EndReads, 10) << "the end of the stream was read again and again";
  if (rc == MAILIMAP_NO_ERROR) mailimap_fetch_list_free(result);
  mailimap_free(imap);
}

INSTANTIATE_TEST_SUITE_P(
    ImapAnswers, ShortAnswer,
    testing::Values(TShortAnswer{"InsideALiteral", "* 1 FETCH (UID 7 BODY[2] {100}\r\nMThd"},
                    TShortAnswer{"RightAfterALiteralsLength", "* 1 FETCH (UID 7 BODY[2] {100}\r\n"},
                    TShortAnswer{"InsideALiteralOfAStructure",
                                 "* 1 FETCH (UID 7 BODYSTRUCTURE (\"audio\" {4}\r\nmi"}),
    [](const testing::TestParamInfo<TShortAnswer>& info) { return info.param.Name; });
