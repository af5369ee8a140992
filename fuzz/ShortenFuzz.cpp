// SPDX-License-Identifier: MIT
// One mail through the standard reading twice: GMime's parse of the mail itself, and of the
// copy that leaves stretches of its long Base64 runs out (see ShortenedMail.h). Everything the
// reading hands over must be the same both ways: each part's name, media type, kind, flag,
// the place of its Base64 content in the mail and its decoded bytes; each limit, skip and
// piece, in the same order. The copy itself must be the mail with whole stretches of run
// bytes left out, each a whole number of GMime's reads long.
//
// Inputs are short, the runs worth leaving out long: each byte 0x01 of the input, with the
// byte k after it, becomes Base64 lines made from k (40 to 544 of them, 60, 76 or 150
// letters wide, CR LF or LF, now and then with "=" inside), up to 4 MiB in all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Base64Runs.h"
#include "MimeReader.h"
#include "ShortenedMail.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t kMaxMail = std::size_t{4} << 20;

std::string Expand(std::string_view input) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string mail;
  std::uint32_t state = 2463534242u;
  for (std::size_t at = 0; at < input.size(); ++at) {
    if (input[at] != '\x01' || at + 1 == input.size() || mail.size() > kMaxMail) {
      mail.push_back(input[at]);
      continue;
    }
    const auto k = static_cast<unsigned char>(input[++at]);
    const std::size_t lines = 40 + (k & 0x3F) * 8;
    const std::size_t width = (k & 0xC0) == 0xC0 ? 150 : (k & 0x40) != 0 ? 60 : 76;
    const std::string_view end = (k & 0x80) != 0 ? "\r\n" : "\n";
    for (std::size_t line = 0; line < lines; ++line) {
      for (std::size_t i = 0; i < width; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        mail.push_back(kAlphabet[state & 63]);
      }
      if ((k & 0x07) == 0x07 && line % 97 == 41) mail.replace(mail.size() - 2, 2, "==");
      mail += end;
    }
  }
  return mail;
}

std::vector<std::string> Read(std::string_view mail, std::size_t shortenFrom) {
  std::vector<std::string> said;
  const auto number = [](std::uint64_t value) { return std::to_string(value) + "|"; };
  FindMimeMidiParts(
      mail,
      [&](const TMidiAttachment& part) {
        std::string line = "part|" + part.Name + "|" + part.MediaType + "|" +
                           number(static_cast<int>(part.Container)) + number(part.NotMidiByContent);
        if (part.Base64Content.data() != nullptr) {
          line += number(static_cast<std::uint64_t>(part.Base64Content.data() - mail.data())) +
                  number(part.Base64Content.size());
        }
        const std::uint64_t count =
            part.Decode([&line](const char* bytes, std::size_t size) { line.append(bytes, size); });
        said.push_back(line + "|" + number(count));
      },
      [&](const TMimeLimit& limit) {
        said.push_back("limit|" + limit.Text + "|" + number(limit.MayHoldMidi));
      },
      [&](const TMimeSkip& skip) {
        said.push_back("skip|" + skip.Name + "|" + skip.Reason + "|" + number(skip.DeclaredMidi));
      },
      [&](const TMimePiece& piece) {
        said.push_back("piece|" + piece.Name + "|" + piece.Key + "|" + number(piece.Number) +
                       number(static_cast<std::uint64_t>(piece.Total)) + piece.Block);
      },
      TMimeReading{.ShortenFrom = shortenFrom});
  return said;
}

void CheckCopy(std::string_view mail, const TShortenedMail& copy) {
  Check(copy.Bytes.size() + copy.LeftOut() == mail.size());
  std::size_t before = 0;
  std::size_t kept = 0;  // offset in the mail of the copy's next byte
  for (const TShortenedMail::TCut& cut : copy.Cuts) {
    const std::size_t length = cut.Before - before;
    Check(length > 0 && length % kGMimeReadBytes == 0);
    const std::size_t from = cut.At + before;
    Check(mail.substr(kept, from - kept) ==
          std::string_view(copy.Bytes).substr(kept - before, from - kept));
    // A whole stretch of run bytes, starting at a line start.
    Check(from > 0 && mail[from - 1] == '\n');
    Check(Base64RunEnd(mail.data(), from, from + length) == from + length);
    Check(copy.MailOffset(cut.At) == from + length);
    if (cut.At > 0) Check(copy.MailOffset(cut.At - 1) == from - 1);
    before = cut.Before;
    kept = from + length;
  }
  Check(mail.substr(kept) == std::string_view(copy.Bytes).substr(kept - before));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string mail = Expand(std::string_view(reinterpret_cast<const char*>(data), size));
  if (const std::optional<TShortenedMail> copy = ShortenBase64Runs(mail, 1)) {
    CheckCopy(mail, *copy);
  }
  Check(Read(mail, 0) == Read(mail, kGMimeReadBytes));
  return 0;
}
