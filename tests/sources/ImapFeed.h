// SPDX-License-Identifier: MIT
// A server's side held in memory, for libetpan's session in the tests and the fuzz target:
// reads give its answers, then the end as a socket gives it (reads of nothing); after
// kEndReads of those, a failure, so that a reader that takes them for "not yet" stops.
// What the client writes goes nowhere.
#pragma once

#include <libetpan/libetpan.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

struct TImapFeed {
  static constexpr int kEndReads = 1000;
  std::string_view Rest;
  int EndReads = 0;
};

namespace imap_feed {

inline ssize_t Read(mailstream_low* low, void* buffer, size_t count) {
  auto* feed = static_cast<TImapFeed*>(low->data);
  if (feed->Rest.empty()) return ++feed->EndReads > TImapFeed::kEndReads ? -1 : 0;
  const std::size_t given = std::min(count, feed->Rest.size());
  std::memcpy(buffer, feed->Rest.data(), given);
  feed->Rest.remove_prefix(given);
  return static_cast<ssize_t>(given);
}
inline ssize_t Write(mailstream_low*, const void*, size_t count) {
  return static_cast<ssize_t>(count);
}
inline int Close(mailstream_low*) { return 0; }
inline int Fd(mailstream_low*) { return -1; }
inline void Free(mailstream_low* low) { std::free(low); }
inline void Cancel(mailstream_low*) {}
inline struct mailstream_cancel* GetCancel(mailstream_low*) { return nullptr; }
inline carray* Certificates(mailstream_low*) { return nullptr; }
inline int Idle(mailstream_low*) { return -1; }

inline mailstream_low_driver kDriver = {Read,      Write,        Close, Fd,   Free, Cancel,
                                        GetCancel, Certificates, Idle,  Idle, Idle};

}  // namespace imap_feed

// A stream over feed, which must outlive it.
inline mailstream* NewFeedStream(TImapFeed& feed) {
  return mailstream_new(mailstream_low_new(&feed, &imap_feed::kDriver), 8192);
}
