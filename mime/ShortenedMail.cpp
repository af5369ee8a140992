// SPDX-License-Identifier: MIT
#include "ShortenedMail.h"

#include <algorithm>
#include <cstring>

#include "Base64.h"
#include "Base64Runs.h"

std::size_t TShortenedMail::MailOffset(std::size_t at) const noexcept {
  const auto after =
      std::upper_bound(Cuts.begin(), Cuts.end(), at,
                       [](std::size_t offset, const TCut& cut) { return offset < cut.At; });
  return after == Cuts.begin() ? at : at + std::prev(after)->Before;
}

namespace {

// Whether the line at at (a line start) comes right after an empty line.
bool AfterEmptyLine(std::string_view mail, std::size_t at) {
  if (at == 0 || mail[at - 1] != '\n') return false;
  if (at == 1 || mail[at - 2] == '\n') return true;
  return mail[at - 2] == '\r' && (at == 2 || mail[at - 3] == '\n');
}

// The offset after the next LF at or after at, or the end.
std::size_t NextLine(std::string_view mail, std::size_t at) {
  const std::size_t lf = mail.find('\n', at);
  return lf == std::string_view::npos ? mail.size() : lf + 1;
}

}  // namespace

std::optional<TShortenedMail> ShortenBase64Runs(std::string_view mail, std::size_t minimum) {
  struct TStretch {
    std::size_t From = 0;
    std::size_t To = 0;
  };
  std::vector<TStretch> stretches;
  std::size_t leftOut = 0;
  const std::size_t size = mail.size();
  std::size_t at = 0;  // the start of a line
  while (at < size) {
    std::size_t end = at;
    if (base64_detail::kTable[static_cast<unsigned char>(mail[at])] >= 0) {
      if (AfterEmptyLine(mail, at)) {
        const std::size_t shortEnd = Base64ShortLinesEnd(mail.data(), at, size, kGMimeCarriedLine);
        // The stretch runs from the second line to before the last line wholly of short ones.
        const std::size_t from = NextLine(mail.substr(0, shortEnd), at);
        const std::size_t lastLf = mail.substr(0, shortEnd).rfind('\n');
        if (lastLf != std::string_view::npos && lastLf >= from) {
          const std::size_t lastLine = mail.substr(0, lastLf).rfind('\n') + 1;
          if (lastLine > from) {
            const std::size_t length = (lastLine - 1 - from) / kGMimeReadBytes * kGMimeReadBytes;
            if (length > 0) {
              stretches.push_back({from, from + length});
              leftOut += length;
            }
          }
        }
        end = shortEnd;
      }
      // On from the byte that ends the run (every later line start before it starts a
      // shorter run of the same bytes).
      end = Base64RunEnd(mail.data(), end, size);
    }
    at = NextLine(mail, end);
  }
  if (leftOut == 0 || leftOut < minimum || size - leftOut > kMaxShortenedBytes) {
    return std::nullopt;
  }
  TShortenedMail shortened;
  shortened.Bytes.reserve(size - leftOut);
  std::size_t kept = 0;
  std::size_t before = 0;
  for (const TStretch& stretch : stretches) {
    shortened.Bytes.append(mail.substr(kept, stretch.From - kept));
    before += stretch.To - stretch.From;
    shortened.Cuts.push_back({shortened.Bytes.size(), before});
    kept = stretch.To;
  }
  shortened.Bytes.append(mail.substr(kept));
  return shortened;
}
