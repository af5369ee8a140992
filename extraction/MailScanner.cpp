// SPDX-License-Identifier: MIT
#include "MailScanner.h"

void GatherBody(const TStringList& mail, std::size_t bodyStart, TStringList& body) {
  body.Clear();
  std::size_t end = bodyStart;
  // Only an entry that begins with "-" can be a delimiter line: the others are passed over
  // without reading their bytes.
  while ((end = mail.NextEmptyOrHyphen(end)) < mail.Count() && !mail[end].empty() &&
         !IsDelimiterLine(mail[end])) {
    ++end;
  }
  // The body's entries stand one after the other in the mail's list: take them over
  // without copying them.
  if (end > bodyStart) body.AssignRange(mail, bodyStart, end - bodyStart);
}
