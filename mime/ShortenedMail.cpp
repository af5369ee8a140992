// SPDX-License-Identifier: MIT
#include "ShortenedMail.h"

#include <algorithm>

#include "Base64.h"
#include "Base64Runs.h"

std::size_t TShortenedMail::MailOffset(std::size_t at) const noexcept {
  const auto after =
      std::upper_bound(Cuts.begin(), Cuts.end(), at,
                       [](std::size_t offset, const TCut& cut) { return offset < cut.At; });
  return after == Cuts.begin() ? at : at + std::prev(after)->Before;
}

namespace {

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
  for (std::size_t at = NextRunAfterEmptyLine(mail.data(), 0, size); at < size;
       at = NextRunAfterEmptyLine(mail.data(), at, size)) {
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
    // On from the byte that ends the run: a line inside it starts a shorter run of its bytes.
    at = Base64RunEnd(mail.data(), shortEnd, size);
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
