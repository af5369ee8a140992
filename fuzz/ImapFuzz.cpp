// SPDX-License-Identifier: MIT
// The input as a server's answers, after a greeting, to the exchanges of the IMAP client: a
// UID FETCH of structures, then the commands that fetch the parts planned: the sniffs of
// nameless parts, then the parts with their headers, messages of one shape together.
// libetpan's own session parses them from a stream in memory; what it makes of them goes
// through the planning and the making of attachments. Checks that every section planned is
// well formed ("1.2.3", numbers from 1) and bounded by the input, and that every attachment
// is the section's mail at that section.
#include <libetpan/libetpan.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "ImapFeed.h"
#include "ImapStructure.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// "N" or "N.M...": numbers from 1, none beyond limit.
bool IsSection(const std::string& text, std::size_t limit) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  std::size_t number = 0;
  for (char c : text) {
    if (c == '.') {
      if (number == 0) return false;
      number = 0;
    } else if (c >= '0' && c <= '9') {
      number = number * 10 + static_cast<std::size_t>(c - '0');
      if (number > limit) return false;
    } else {
      return false;
    }
  }
  return number != 0;
}

// Each command as the client sends it, its answer the input's next; once an exchange has
// failed, nothing more is read (a session ends there).
void Fetch(mailimap* imap, const TFetchCommand& command, TFetchedSections& into, bool& lost) {
  Check(!command.Uids.empty() && !command.Asks.empty());
  Check(command.Uids.size() <= kMessagesPerFetch);
  if (lost) return;
  std::set<std::string> keys;
  for (const TSectionAsk& ask : command.Asks) keys.insert(SectionKey(ask.Part, ask.Kind));
  mailimap_set* set = mailimap_set_new_empty();
  for (std::uint32_t uid : command.Uids) mailimap_set_add_single(set, uid);
  mailimap_fetch_type* type = NewSectionsFetch(command.Asks);
  clist* result = nullptr;
  const int rc = mailimap_uid_fetch(imap, set, type, &result);
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  if (rc != MAILIMAP_NO_ERROR) {
    lost = true;
    return;
  }
  const std::set<std::uint32_t> uids(command.Uids.begin(), command.Uids.end());
  TFetchedSections fetched;
  CollectSections(result, uids, keys, fetched);
  mailimap_fetch_list_free(result);
  // Only what was asked, of the messages asked.
  for (const auto& [where, bytes] : fetched) {
    Check(uids.contains(where.first) && keys.contains(where.second));
    into[where] = bytes;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input = "* OK ready\r\n";
  input.append(reinterpret_cast<const char*>(data), size);
  TImapFeed feed{input};
  mailimap* imap = mailimap_new(0, nullptr);
  mailimap_set_timeout(imap, 1);
  mailstream* stream = NewFeedStream(feed);
  EndIsLoss(stream);
  if (mailimap_connect(imap, stream) != MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
    mailimap_free(imap);
    return 0;
  }
  imap->imap_state = MAILIMAP_STATE_SELECTED;

  mailimap_set* set = mailimap_set_new_interval(1, 0);
  mailimap_fetch_type* type = NewStructureFetch();
  clist* result = nullptr;
  const int rc = mailimap_uid_fetch(imap, set, type, &result);
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  if (rc != MAILIMAP_NO_ERROR) {
    mailimap_free(imap);
    return 0;
  }
  const std::vector<TStructure> structures = StructuresOf(result);
  mailimap_fetch_list_free(result);

  // Every part number stands for a part the input wrote, at least "()" of it.
  std::size_t candidates = 0;
  for (const TStructure& structure : structures) {
    Check(structure.Uid != 0);
    Check(!structure.Whole || structure.Candidates.empty());
    for (const TCandidate& candidate : structure.Candidates) {
      ++candidates;
      Check(IsSection(SectionText(candidate.Part), size));
      Check(candidate.Part.size() <= size);
      if (candidate.HeaderKind != TSectionKind::Header) {
        Check(IsSection(SectionText(candidate.HeaderPart), size));
      } else if (!candidate.HeaderPart.empty()) {
        Check(IsSection(SectionText(candidate.HeaderPart), size));
      }
      // The header comes from the part itself or from a message that holds it.
      Check(candidate.HeaderPart.size() <= candidate.Part.size() &&
            std::equal(candidate.HeaderPart.begin(), candidate.HeaderPart.end(),
                       candidate.Part.begin()));
    }
  }
  Check(candidates <= size);

  // The fetches the client makes of the parts planned, answered by the rest of the input.
  std::vector<TStructure> messages = structures;
  bool lost = false;
  const TFetchedSections sections =
      FetchParts(messages, size > 0 && data[0] % 2 == 0,
                 [&](const TFetchCommand& command, TFetchedSections& into) {
                   Fetch(imap, command, into, lost);
                 });
  for (std::size_t m = 0; m < messages.size(); ++m) {
    // Only sniffed candidates are dropped, and in their order.
    Check(messages[m].Candidates.size() <= structures[m].Candidates.size());
    for (const TCandidate& candidate : messages[m].Candidates) {
      const auto section = [&](const std::vector<std::uint32_t>& part, TSectionKind kind) {
        auto found = sections.find({messages[m].Uid, SectionKey(part, kind)});
        return found != sections.end() ? found->second : std::string();
      };
      const std::string header = section(candidate.HeaderPart, candidate.HeaderKind);
      const std::string body = section(candidate.Part, TSectionKind::Body);
      Check(header.size() <= size && body.size() <= size);
      const std::string mail = PartMail(header, body);
      Check(mail.size() == std::max<std::size_t>(header.size(), 2) + body.size());
      const TStoredAttachment attachment = PartAttachment(candidate, mail);
      Check(attachment.Data.data() == mail.data() && attachment.Data.size() == mail.size());
      Check(attachment.Where == SectionText(candidate.Part));
      Check(attachment.MediaType == "message/rfc822");
    }
  }
  mailimap_free(imap);
  return 0;
}
