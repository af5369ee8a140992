// SPDX-License-Identifier: MIT
#include "SafeFileName.h"

#include <cstdint>

#include "Text.h"

namespace {

bool IsDropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool IsTrimmed(char c) { return c == ' ' || c == '.'; }

// Shortens base, at a character boundary of the valid UTF-8 it holds, until base + tail fits.
AnsiString Fit(std::string_view base, std::string_view tail) {
  if (tail.size() >= kMaxFileNameBytes) {
    // An extension that long is no extension: cut the whole name instead.
    AnsiString whole(base);
    whole.append(tail);
    return Fit(whole, {});
  }
  std::size_t room = kMaxFileNameBytes - tail.size();
  if (base.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base = base.substr(0, cut);
  }
  AnsiString result(base);
  result.append(tail);
  return result;
}

std::size_t ExtensionStart(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name.size() : dot;
}

}  // namespace

AnsiString SafeFileName(std::string_view name) {
  if (std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  AnsiString kept;
  kept.reserve(name.size());
  while (!name.empty()) {
    char32_t codePoint = 0;
    std::size_t length = Utf8SequenceLength(name, codePoint);
    if (length == 0) {
      name.remove_prefix(1);
      continue;
    }
    if (!IsDropped(codePoint)) kept.append(name.substr(0, length));
    name.remove_prefix(length);
  }
  std::string_view trimmed = kept;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  // A name that is only an extension (".mid") names nothing.
  if (!trimmed.empty() && trimmed.front() == '.' &&
      trimmed.find_first_not_of(". ") != std::string_view::npos &&
      trimmed.find('.', trimmed.find_first_not_of(". ")) == std::string_view::npos) {
    return {};
  }
  while (!trimmed.empty() && IsTrimmed(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && IsTrimmed(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.size() <= kMaxFileNameBytes) return AnsiString(trimmed);
  std::size_t ext = ExtensionStart(trimmed);
  return SafeFileName(Fit(trimmed.substr(0, ext), trimmed.substr(ext)));
}

AnsiString NumberedFileName(std::string_view name, unsigned number) {
  std::size_t ext = ExtensionStart(name);
  AnsiString tail = "-" + std::to_string(number);
  tail.append(name.substr(ext));
  return Fit(name.substr(0, ext), tail);
}
